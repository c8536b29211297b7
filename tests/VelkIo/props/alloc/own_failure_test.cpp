// Allocation failures inside copy-on-write detaching. This program replaces the global
// allocation functions so that a chosen allocation fails; it is a program of its own so
// that the other tests keep the sanitizer's own allocator checks.
#include <gtest/gtest.h>

#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/value_reference.hpp"
#include "support/allocation_failure.hpp"

namespace {

using test_support::allowed_allocations;

struct Recorder : OPropInfo {
  int calls = 0;
  void on_detach(void*) override { ++calls; }
};

OProp sample_tree() {
  OProp root;
  root["a.b"] = OProp(OPropstring(L"some text that needs its own buffer"));
  root["c"] = OProp(OProparray<double>{1, 2, 3});
  return root;
}

TEST(OwnFailure, FailedCloneLeavesTheSharingIntact) {
  // Fail each allocation of the clone in turn (the holder, then the member vector) until
  // the clone gets through.
  long failures = 0;
  for (long fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    OProp a = sample_tree();
    auto info = std::make_shared<Recorder>();
    OProp b = a;
    b.set_info(info);
    ASSERT_EQ(a.content()->refcount, 2u);
    bool failed = false;
    allowed_allocations = fail_at;
    try {
      b.own();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allowed_allocations = -1;
    if (!failed) {
      EXPECT_NE(a.content(), b.content());
      EXPECT_EQ(a.content()->refcount, 1u);
      EXPECT_EQ(info->calls, 1);
      break;
    }
    ++failures;
    // Nothing changed: both still share the content, counted twice, and the observer
    // heard nothing. Destroying both frees it exactly once.
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(a.content()->refcount, 2u);
    EXPECT_EQ(info->calls, 0);
  }
  EXPECT_GE(failures, 2);
}

TEST(OwnFailure, FailedDetachOfAValueReference) {
  OProp owner(OPropstring(L"owned text long enough to allocate"));
  OProp sharer = owner;  // the owner's content is shared, so a write must clone
  Velk::props::ValueReference ref(&const_cast<OPropstring&>(owner.get<OPropstring>()),
                                  0x20000, nullptr);
  allowed_allocations = 0;
  EXPECT_THROW(ref.own(), std::bad_alloc);
  allowed_allocations = -1;
  EXPECT_EQ(ref.content(), owner.content());
  EXPECT_EQ(owner.content()->refcount, 2u);
  ref.set<OPropstring>() = L"changed";
  EXPECT_EQ(owner.content()->refcount, 2u);
  EXPECT_EQ(owner.get<OPropstring>(), L"owned text long enough to allocate");
}

TEST(OwnFailure, FailedLookupKeepsTheTreeSound) {
  OProp a = sample_tree();
  OProp b = a;
  allowed_allocations = 0;  // the detach of the root fails
  std::string error;
  EXPECT_THROW(b.getp("a.b", error, false), std::bad_alloc);
  allowed_allocations = -1;
  EXPECT_EQ(a.content(), b.content());
  EXPECT_EQ(a.content()->refcount, 2u);
  // The throwing forms turn it into a path error.
  allowed_allocations = 0;
  EXPECT_THROW(b["a.b"], std::runtime_error);
  allowed_allocations = -1;
  EXPECT_EQ(a.content()->refcount, 2u);
}

TEST(ValidPath, AllocatesNothing) {
  const std::string paths[] = {"a(1).b", "{1}", "(1)", "a/1", "a(1)(2)", "a..b",
                               "x{2147483647,2147483647,2147483647}",
                               "a(2147483647,2147483647).b", "v(1 )", "a(2147483648).b",
                               "scan.axes(3).length{2,5}.x"};
  bool results[std::size(paths)];
  allowed_allocations = 0;  // any allocation throws
  for (std::size_t i = 0; i < std::size(paths); ++i) results[i] = velk_prop_is_valid_path(paths[i]);
  allowed_allocations = -1;
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_FALSE(results[6]);
  EXPECT_TRUE(results[10]);
}

}  // namespace

/*
 * Checks a property value that points at the holder inside another value without counting as one
 * of its owners. Tests take the address of a value inside an owner, build a reference from it with
 * a type code and an optional observer, then read, write, copy, move or drop it. The owner's count
 * and value show whether the holder was left alone, and the recorder in the fixture shows when the
 * reference let go. The address has to be taken before the owner is shared, since taking it can
 * give the owner a new holder.
 */
#include "VelkIo/props/value_reference.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Velk::props::ValueReference;

// Keeps the addresses in call order, so a test can check both how often a reference let go and of
// which value.
struct Detach_Recorder : OPropInfo {
  std::vector<void*> detached;
  void on_detach(void* value) override { detached.push_back(value); }
};

class ValueReferenceTest : public ::testing::Test {
 protected:
  OProp owner{1.5};
  std::shared_ptr<Detach_Recorder> info = std::make_shared<Detach_Recorder>();
  // set<double>() leaves the owner with an unshared holder, so the address belongs to a count of 1
  // even if the owner was shared before.
  double* value() { return &owner.set<double>(); }
};

TEST_F(ValueReferenceTest, ReadsAndWritesTheOwnersValueInPlace) {
  ValueReference ref(value(), 128, info);
  EXPECT_EQ(ref.content(), owner.content());
  EXPECT_EQ(owner.content()->refcount, 1u);  // the reference is not counted
  EXPECT_EQ(ref.get<double>(), 1.5);
  ref.set<double>() = 2.5;
  EXPECT_EQ(owner.get<double>(), 2.5);
  EXPECT_TRUE(info->detached.empty());
}

TEST_F(ValueReferenceTest, ReleaseNeverFreesTheOwnersHolder) {
  void* address = value();
  {
    ValueReference ref(address, 128, info);
  }
  ASSERT_EQ(info->detached.size(), 1u);
  EXPECT_EQ(info->detached[0], address);
  EXPECT_EQ(owner.content()->refcount, 1u);
  EXPECT_EQ(owner.get<double>(), 1.5);

  // Assigning to a reference or moving it away lets go of the holder the same way.
  {
    ValueReference ref(value(), 128, nullptr);
    ref = OProp(3);
    EXPECT_EQ(ref.get<int>(), 3);
  }
  {
    // The uncounted state has to travel with both moves; if one of them turned it into a counted
    // owner, the end of this block would take the owner's count below 1.
    ValueReference ref(value(), 128, nullptr);
    OProp moved = std::move(ref);
    OProp assigned;
    assigned = std::move(moved);
  }
  {
    ValueReference ref(value(), 128, nullptr);
    OProp plain(4);
    plain = std::move(ref);  // plain now refers; its old int goes to ref
    EXPECT_EQ(plain.get<double>(), 1.5);
  }
  EXPECT_EQ(owner.content()->refcount, 1u);
  EXPECT_EQ(owner.get<double>(), 1.5);
}

TEST_F(ValueReferenceTest, CopyCountsAndAWriteDetachesTheReference) {
  ValueReference ref(value(), 128, info);
  // Saved before the write, because the observer is told the address being left, not that of the
  // new value.
  void* old = owner.content()->value_ptr();
  OProp copy = ref;  // an ordinary, counted OProp without observer
  EXPECT_EQ(owner.content()->refcount, 2u);
  EXPECT_FALSE(copy.info());

  // With a count of 2 the write must not reach the shared 1.5: ref gets its own holder with count
  // 1, while owner and copy stay at 2.
  ref.set<double>() = 9;
  EXPECT_NE(ref.content(), owner.content());
  EXPECT_EQ(owner.content()->refcount, 2u);  // the detach did not touch the owner's count
  EXPECT_EQ(owner.get<double>(), 1.5);
  EXPECT_EQ(copy.get<double>(), 1.5);
  EXPECT_EQ(ref.get<double>(), 9);
  ASSERT_EQ(info->detached.size(), 1u);
  EXPECT_EQ(info->detached[0], old);
  EXPECT_EQ(ref.content()->refcount, 1u);
}

TEST_F(ValueReferenceTest, DetachWhileTheOwnerIsSharedKeepsTheOwnerAlive) {
  OProp sharer = owner;  // count 2
  {
    ValueReference ref(value(), 128, nullptr);  // set<double> detached the owner: count 1
    OProp other = owner;                        // count 2 again
    ref.own();                                   // clone; count stays 2
    EXPECT_EQ(owner.content()->refcount, 2u);
  }
  // The end of other takes the count from 2 to 1; had ref subtracted one as well, it would be 0.
  EXPECT_EQ(owner.content()->refcount, 1u);
  EXPECT_EQ(owner.get<double>(), 1.5);
}

TEST_F(ValueReferenceTest, EveryKindOfContent) {
  OProp s;
  s["a"] = OProp(1);
  ValueReference sref(&s.set<OPropstruct>(), 0x8000, nullptr);
  sref["b"] = OProp(2);
  EXPECT_TRUE(s.get<OPropstruct>().has_key("b"));

  OProp arr(OProparray<int>{1, 2});
  // The constant is larger than the greatest int, so it needs the cast.
  ValueReference aref(&arr.set_arr<int>(0), static_cast<int>(0x80000020u), nullptr);
  aref.set_arr<int>(0)[0] = 7;
  EXPECT_EQ(arr.get<OProparray<int>>()[0], 7);

  OProp cell;
  cell.set<OProp>() = OProp(3);
  ValueReference cref(&cell.set<OProp>(), 0x4000, nullptr);
  EXPECT_EQ(cref.get<OProp>().get<int>(), 3);

  OProp text(OPropstring(L"x"));
  ValueReference tref(&text.set<OPropstring>(), 0x20000, nullptr);
  tref.set<OPropstring>() += L"y";
  EXPECT_EQ(text.get<OPropstring>(), L"xy");
}

TEST_F(ValueReferenceTest, CodesWithoutHolderGiveAnEmptyReference) {
  for (int code : {0, 0x40000, 1024, 2048, 12345, static_cast<int>(0x80040000u)}) {
    ValueReference ref(value(), code, info);
    EXPECT_FALSE(ref.has_content()) << code;
    EXPECT_EQ(ref.info(), info);
  }
  EXPECT_TRUE(info->detached.empty());
  // A null address gives an empty reference even with code 128, which works elsewhere.
  ValueReference null_ref(nullptr, 128, info);
  EXPECT_FALSE(null_ref.has_content());
}

}  // namespace

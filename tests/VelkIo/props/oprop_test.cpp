/*
 * Checks OProp, a holder of one value of varying type whose copies share a reference-counted
 * content until one of them is written. The tests watch this through content(): equal addresses
 * mean sharing, and refcount tells how many owners there are. A writer first calls own() or uses
 * set, which separates its content from the others. Further tests cover type checks and their
 * messages, the observer told when content is given up, and the destruction of very deep trees.
 * The last one covers OPropstruct, an ordered list that may repeat a name.
 */
#include "VelkIo/props/oprop.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.hpp"

namespace {

// Follows the content pointer, so p must hold something; a default-made or moved-from property
// does not qualify.
std::size_t count_of(const OProp& p) { return p.content()->refcount; }

using test_support::error_of;

// Records every on_detach call.
struct Recorder : OPropInfo {
  // The addresses are for comparison only and must not be followed, since the values behind them
  // may be gone.
  std::vector<void*> detached;
  // Points to a flag outside the object, so a test can still read it once the recorder no longer
  // exists.
  bool* destroyed = nullptr;
  void on_detach(void* value) override { detached.push_back(value); }
  ~Recorder() override {
    if (destroyed) *destroyed = true;
  }
};

TEST(OProp, CodesOfEveryHeldKind) {
  EXPECT_EQ(OProp().get_id(), 0);
  EXPECT_EQ(OProp(velk_EMPTY()).get_id(), 0x40000);
  EXPECT_EQ(OProp(true).get_id(), 0x10000);
  EXPECT_EQ(OProp(static_cast<unsigned char>(1)).get_id(), 1);
  EXPECT_EQ(OProp(static_cast<signed char>(1)).get_id(), 2);
  EXPECT_EQ(OProp(static_cast<unsigned short>(1)).get_id(), 4);
  EXPECT_EQ(OProp(static_cast<short>(1)).get_id(), 8);
  EXPECT_EQ(OProp(1u).get_id(), 16);
  EXPECT_EQ(OProp(1).get_id(), 32);
  EXPECT_EQ(OProp(1ul).get_id(), 4096);
  EXPECT_EQ(OProp(1l).get_id(), 8192);
  EXPECT_EQ(OProp(1.f).get_id(), 64);
  EXPECT_EQ(OProp(1.).get_id(), 128);
  EXPECT_EQ(OProp(std::complex<float>()).get_id(), 0x40000040);
  EXPECT_EQ(OProp(std::complex<double>()).get_id(), 0x40000080);
  EXPECT_EQ(OProp(OPropstring(L"x")).get_id(), 0x20000);
  EXPECT_EQ(OProp(OPropstruct()).get_id(), 0x8000);
  OProp cell;
  // A cell is made through set, because OProp(OProp(2.0)) would just copy or move the inner
  // property and yield a double.
  cell.set<OProp>() = OProp(2.0);
  EXPECT_EQ(cell.get_id(), 0x4000);
  EXPECT_EQ(OProp(OProparray<double>()).get_id(), static_cast<int>(0x80000080u));
  // 0xC0000040 combines the array bit 0x80000000, the complex bit 0x40000000 and 64 for float.
  EXPECT_EQ(OProp(OProparray<std::complex<float>>()).get_id(), static_cast<int>(0xC0000040u));
  EXPECT_EQ(OProp(OProparray<OProp>()).get_id(), static_cast<int>(0x80004000u));
  EXPECT_EQ(OProp(OProparray<OPropstring>()).get_id(), static_cast<int>(0x80020000u));
  EXPECT_TRUE(OProp(OProparray<bool>()).is_array());
  EXPECT_EQ(OProp(1.f).content()->size(), 4u);
  // A C++ object takes at least one byte, even for a type without data.
  EXPECT_EQ(OProp(velk_EMPTY()).content()->size(), 1u);
}

TEST(OProp, TypeCheckMessages) {
  const struct {
    OProp value;
    const std::type_info& type;
    int code;
    const char* message;  // nullptr: passes
  } cases[] = {
      {OProp(), typeid(void), 0, nullptr},
      {OProp(velk_EMPTY()), typeid(void), 0, "Type mismatch: found empty, expected none"},
      {OProp(OProparray<double>()), typeid(int), 32,
       "Type mismatch: found double[], expected int32"},
      {OProp(), typeid(OPropstruct), 0x8000, "Type mismatch: found none, expected struct"},
      {OProp(1.5), typeid(OProparray<std::complex<float>>), static_cast<int>(0xC0000040u),
       "Type mismatch: found double, expected cplx_single[]"},
      {OProp(1.5), typeid(double), 128, nullptr},
  };
  for (const auto& c : cases) {
    if (c.message)
      EXPECT_EQ(error_of([&] { c.value.check_type(c.type, c.code); }), c.message);
    else
      EXPECT_NO_THROW(c.value.check_type(c.type, c.code));
  }
  EXPECT_EQ(error_of([] { OProp(1).get<double>(); }),
            "Type mismatch: found int32, expected double");
}

TEST(OProp, CopiesShareUntilAWriteDetaches) {
  OProp a(OProparray<double>{1, 2, 3});
  EXPECT_EQ(count_of(a), 1u);
  OProp b = a;
  EXPECT_EQ(a.content(), b.content());
  EXPECT_EQ(count_of(a), 2u);

  // After own() each side has a content of its own with a count of 1, so the 9 written through the
  // array pointer reaches b alone.
  b.own();
  static_cast<OProparray<double>*>(b.get_arr(false))->at(0) = 9;
  EXPECT_NE(a.content(), b.content());
  EXPECT_EQ(count_of(a), 1u);
  EXPECT_EQ(count_of(b), 1u);
  EXPECT_EQ(a.get<OProparray<double>>()[0], 1);
  EXPECT_EQ(b.get<OProparray<double>>()[0], 9);

  // set<T> detaches by itself; reads never do.
  OProp c = a;
  (void)c.get<OProparray<double>>();
  EXPECT_EQ(count_of(a), 2u);
  // The array exists already, so the count 0 does not resize it and element 1 remains valid. The
  // call separates c from a before returning the reference.
  c.set_arr<double>(0)[1] = 7;
  EXPECT_EQ(a.get<OProparray<double>>()[1], 2);
  EXPECT_EQ(count_of(a), 1u);
}

TEST(OProp, MoveAndAssignment) {
  OProp a(1.5);
  OProp b(std::move(a));
  EXPECT_FALSE(a.has_content());
  EXPECT_EQ(b.get<double>(), 1.5);

  OProp c(2);
  c = b;
  EXPECT_EQ(count_of(b), 2u);
  c = OProp(3);
  // Giving c a new value released its share, so b is the sole owner again.
  EXPECT_EQ(count_of(b), 1u);
  EXPECT_EQ(c.get<int>(), 3);
  OProp& self = c;
  c = self;  // self-assignment keeps the value
  EXPECT_EQ(c.get<int>(), 3);
  EXPECT_EQ(count_of(c), 1u);

  OProp d(4);
  d = std::move(c);
  EXPECT_EQ(d.get<int>(), 3);
  EXPECT_EQ(c.get<int>(), 4);  // move assignment exchanges
}

TEST(OProp, DeepCopyFlagClonesOnEveryCopy) {
  OProp a(OPropstring(L"abc"));
  // The flag sits on the content, not on the property, and makes both copy construction and copy
  // assignment clone at once.
  a.content()->deep_copy = true;
  OProp b = a;
  OProp c;
  c = a;
  EXPECT_NE(a.content(), b.content());
  EXPECT_NE(a.content(), c.content());
  EXPECT_EQ(count_of(a), 1u);
  // The clone does not inherit the flag.
  EXPECT_FALSE(b.content()->deep_copy);
  EXPECT_EQ(b.get<OPropstring>(), L"abc");
  // Inside a container the flag is honoured too.
  OPropstruct s;
  // Building the pair copies a, so the struct receives a clone and a itself stays unshared.
  s.emplace_back("x", a);
  OProp t(s);
  OProp u = t;
  // t and u share one struct up to here; own() makes u copy it together with its members.
  u.own();
  EXPECT_NE(u.get<OPropstruct>()[0].second.content(), a.content());
  EXPECT_NE(t.get<OPropstruct>()[0].second.content(), a.content());
}

TEST(OProp, ObserverOnDetachAndRelease) {
  auto recorder = std::make_shared<Recorder>();
  OProp a(1.5);
  a.set_info(recorder);
  // Taken before own(), which replaces the content and with it the address.
  void* first = a.content()->value_ptr();

  // The second owner is what forces own() below to detach; a sole owner would keep its content.
  OProp copy = a;
  EXPECT_FALSE(copy.info());  // copies never carry the observer

  a.own();  // shared: detaches once, with the old value's address
  ASSERT_EQ(recorder->detached.size(), 1u);
  EXPECT_EQ(recorder->detached[0], first);
  EXPECT_EQ(a.info(), recorder);
  void* second = a.content()->value_ptr();

  a.own();  // sole owner: nothing happens
  EXPECT_EQ(recorder->detached.size(), 1u);
  EXPECT_EQ(a.content()->value_ptr(), second);

  {
    // Moving carries the observer along with the value. When gone is destroyed at the end of the
    // block, the second notice arrives.
    OProp gone = std::move(a);
    EXPECT_EQ(gone.info(), recorder);
  }
  ASSERT_EQ(recorder->detached.size(), 2u);
  EXPECT_EQ(recorder->detached[1], second);
  // The copy still holds the content a had before detaching, so the end of gone does not affect
  // it.
  EXPECT_EQ(copy.get<double>(), 1.5);
}

TEST(OProp, AssignmentReportsThePreviousContent) {
  auto recorder = std::make_shared<Recorder>();
  OProp a(1);
  a.set_info(recorder);
  void* old = a.content()->value_ptr();
  // Move assignment exchanges, so the old content leaves with the temporary and has been reported
  // once this statement ends. The new content comes without an observer.
  a = OProp(2.0);
  EXPECT_FALSE(a.info());
  ASSERT_EQ(recorder->detached.size(), 1u);
  EXPECT_EQ(recorder->detached[0], old);
}

TEST(OProp, LastOwnerOfTheObserverDestroysItSilently) {
  // Declared outside the block because the recorder's destructor writes to it as the block ends.
  bool destroyed = false;
  std::vector<void*>* log;
  {
    auto recorder = std::make_shared<Recorder>();
    recorder->destroyed = &destroyed;
    log = &recorder->detached;
    OProp a(1);
    // Moving the pointer in leaves a as the only owner, so the recorder's life ends with a.
    a.set_info(std::move(recorder));
    (void)log;
  }
  EXPECT_TRUE(destroyed);
}

TEST(OProp, SetCreatesOrChecks) {
  OProp p;
  // An empty property takes on the requested type with a default value; a filled one is checked
  // against it.
  EXPECT_TRUE(p.set<OPropstruct>().empty());
  EXPECT_EQ(p.get_id(), 0x8000);

  OProp d(2.5);
  // The second owner makes the detach visible even though set then throws.
  OProp shared = d;
  EXPECT_EQ(error_of([&] { d.set<OPropstruct>(); }),
            "Type mismatch: found double, expected struct");
  // The shared content was detached before the check, the value itself is unchanged.
  EXPECT_NE(d.content(), shared.content());
  EXPECT_EQ(d.get<double>(), 2.5);

  OProp a;
  auto& bytes = a.set_arr<unsigned char>(5);
  // On creation the argument sets the number of elements, which start at zero, and no dimensions
  // are stored.
  EXPECT_EQ(bytes.size(), 5u);
  EXPECT_TRUE(bytes.stored_dims().empty());
  for (auto b : bytes) EXPECT_EQ(b, 0);
  // For an existing array the count is ignored: asking for 9 returns the same array, still with 5
  // elements.
  EXPECT_EQ(&a.set_arr<unsigned char>(9), &bytes);
  EXPECT_EQ(bytes.size(), 5u);
  EXPECT_EQ(error_of([&] { a.set_arr<OProp>(1); }),
            "Type mismatch: found uint8[], expected cell[]");
}

TEST(OProp, GetArr) {
  const OProp scalar(1.0);
  // The flag chooses how a value that is no array is reported: null for false, an exception for
  // true.
  EXPECT_EQ(scalar.get_arr(false), nullptr);
  EXPECT_EQ(error_of([&] { scalar.get_arr(true); }), "Type mismatch: expected 'array' type.");
  EXPECT_EQ(error_of([] { OProp().get_arr(true); }), "Type mismatch: expected 'array' type.");
  OProp array(OProparray<short>(4));
  const OProparrayBase* base = std::as_const(array).get_arr(true);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->size(), 4u);
  // Both sides need the same base type, since the pointer from get_arr must address the array held
  // inside and not a copy.
  EXPECT_EQ(base, static_cast<const OProparrayBase*>(&array.get<OProparray<short>>()));
  OProp strings(OProparray<OPropstring>{L"a", L"b"});
  EXPECT_EQ(strings.get_arr(true)->size(), 2u);
}

TEST(OProp, DeepTreesAreDestroyedWithoutRecursion) {
  // Every container kind nests the next level: deleting level by level recursively would
  // need a stack as deep as the tree.
  constexpr int depth = 200000;
  OProp root;
  OProp* node = &root;
  for (int i = 0; i < depth; ++i) {
    // The rounds take turns through a struct member, a cell and the paths "{1}" and "(1).b". Round
    // 0 makes the root a struct, hence the code 0x8000 checked below.
    switch (i % 4) {
      case 0: node = &(*node)["a"]; break;
      case 1: node = &node->set<OProp>(); break;
      case 2: node = &(*node)["{1}"]; break;
      default: node = &(*node)["(1).b"]; break;
    }
  }
  *node = OProp(OPropstring(L"leaf"));
  OProp copy = root;  // copies share: only the last owner deletes the tree
  root = OProp();
  EXPECT_EQ(copy.get_id(), 0x8000);
  // Here the last owner lets go, and all 200000 levels are destroyed within this assignment.
  copy = OProp(1);
  EXPECT_EQ(copy.get<int>(), 1);
}

TEST(OPropstruct, FindHasKeyErase) {
  OPropstruct s;
  s.emplace_back("a", OProp(1));
  s.emplace_back("b", OProp(2));
  // emplace_back does not look for an existing name, so "a" is now stored twice.
  s.emplace_back("a", OProp(3));
  EXPECT_EQ(s.find("a")->second.get<int>(), 1);
  EXPECT_TRUE(s.has_key("b"));
  EXPECT_FALSE(s.has_key("c"));
  EXPECT_FALSE(s.erase("c"));
  EXPECT_EQ(s.size(), 3u);
  // Erasing removes the first match only. The later "a" moves into view, so find then gives 3, and
  // the remaining entries keep their order.
  EXPECT_TRUE(s.erase("a"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, "b");
  EXPECT_EQ(s.find("a")->second.get<int>(), 3);
}

}  // namespace

/*
 * Exercises the metadata side of a stack (axis lengths, offsets, labels, units, column positions,
 * tags) without sample data. A recording subclass captures the change bits that setters raise, so
 * most setter checks compare a list of bits and then the stored values. Tables of small cases,
 * each run on a fresh object, cover setters, refusals, units and region transfers. Later tests
 * cover bundled change reports, the two separate tag tables, and constructors that copy a stack
 * whole or through a region.
 */
#include "VelkIo/data/arrays/stack_info.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/special_values.hpp"
#include "support/test_thread.hpp"

namespace {

using test_support::error_of;
using Velk::arrays::Region;
using Velk::arrays::StackInfoImp;
using Velk::arrays::StackInfoInterface;
using Velk::arrays::TagValue;
using Velk::units::RuntimeValue;

using test_support::nan;

// Records the change bits that reach the stack, and can lock it as a file-backed stack
// does once its header is written.
class Recorder : public StackInfoImp {
 public:
  using StackInfoImp::StackInfoImp;
  // Stores the bits instead of passing them on, one entry per call, so a test can tell two
  // separate reports from one merged report.
  void signal_info_changed(unsigned int bits) override { bits_.push_back(bits); }
  void set_locked(bool on) { locked_ = on; }
  // Hands over the recorded bits and leaves the list empty, so the next call returns only what was
  // raised since this one.
  std::vector<unsigned int> take() { return std::exchange(bits_, {}); }

 private:
  std::vector<unsigned int> bits_;
};

// Builds a unit with factor 1 from its symbol; comparisons with it therefore test the unit itself,
// and scale is checked separately through factor().
RuntimeValue unit(const std::string& text) {
  RuntimeValue u;
  u.set_value(text, 1.0);
  return u;
}

TEST(StackInfo, NewStackDefaults) {
  StackInfoImp info(64, {4, 3});
  EXPECT_EQ(info.type(), 64);
  EXPECT_EQ(info.number_of_elements(), 12u);
  EXPECT_EQ(info.lengths(), (std::vector<double>{4.0, 3.0}));
  // The default offset of -0.5 with a pixel size of 1 puts pixel centres on whole numbers: centre
  // = offset + (index + 0.5) * length / pixels, so index 2 on axis 0 gives -0.5 + 2.5 * 4 / 4 =
  // 2.0.
  EXPECT_EQ(info.offsets(), (std::vector<double>{-0.5, -0.5}));
  EXPECT_TRUE(info.is_equidistant(0));
  EXPECT_TRUE(info.is_equidistant(1));
  EXPECT_EQ(info.col_position(0, 2), 2.0);
  EXPECT_EQ(info.col_positions(1), (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(info.labels(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(info.col_labels(0).empty());
  EXPECT_TRUE(info.xy_col_positions(0).empty());
  EXPECT_EQ(info.timestamp().time_since_epoch().count(), 0);
  EXPECT_TRUE(info.units(0).is_dimensionless());
  EXPECT_EQ(info.units(0).factor(), 1.0);
  EXPECT_TRUE(info.data_units().is_dimensionless());
  EXPECT_TRUE(info.name().empty());
  EXPECT_TRUE(info.description().empty());
  EXPECT_TRUE(info.tag_keys().empty());
  // as_const selects the read-only lookup, which throws for a missing key. The non-const tag()
  // would insert the key instead and spoil the emptiness just checked.
  EXPECT_THROW(std::as_const(info).tag("any"), std::out_of_range);
  EXPECT_EQ(info.get_dimension_size(1), 3u);
  EXPECT_THROW(info.get_dimension_size(2), std::out_of_range);
}

TEST(StackInfo, ElementCountOfShapes) {
  // 2^32, chosen so that big * big is 2^64, one more than a 64-bit size_t can hold, while big *
  // (big - 1) = 2^64 - 2^32 still fits.
  const std::size_t big = std::size_t(1) << 32;
  struct Case {
    std::vector<std::size_t> shape;
    std::size_t elements;
  };
  // An empty shape counts as 0 elements, not as the 1 of an empty product.
  for (const Case& c : std::vector<Case>{{{}, 0},
                                         {{0, 5}, 0},
                                         {{7}, 7},
                                         {{0, big, big}, 0},  // stops at the first 0
                                         {{big, big - 1}, big * (big - 1)}}) {
    SCOPED_TRACE(c.shape.size());
    EXPECT_EQ(StackInfoImp(1, c.shape).number_of_elements(), c.elements);
    EXPECT_EQ(Velk::arrays::detail::get_product(c.shape), c.elements);
  }
  EXPECT_EQ(error_of([&] { StackInfoImp(1, {big, big}); }), "The product exceeds the maximum size.");

  // Without axes even index 0 is out of range, for reading as well as for setting.
  StackInfoImp scalar(1, {});
  EXPECT_EQ(error_of([&] { scalar.length(0); }), "Invalid axis specified.");
  EXPECT_EQ(error_of([&] { scalar.set_label(0, "x"); }), "Invalid axis specified.");
  EXPECT_EQ(error_of([&] { scalar.units(0); }), "Invalid axis specified.");
}

TEST(StackInfo, SettersRaiseTheirBitsOnlyOnRealChanges) {
  using Set = std::function<void(StackInfoImp&)>;
  // A fixed time, so that setting it twice is a repeat of an equal value and raises its bit once.
  const auto t = StackInfoInterface::time_point(std::chrono::seconds(5));
  struct Case {
    const char* what;
    Set set;
    // Expected reports in order, one entry per signal; an empty list means the setter stayed
    // silent.
    std::vector<unsigned int> bits;
  };
  // Setters mostly compare before they report. NaN differs from itself and so reports twice, while
  // -0.0 equals 0.0 and stays silent. A list may be shorter or longer than the number of axes:
  // missing entries leave their axis alone and surplus ones are ignored, so {4.0, 3.0, 9.0}
  // changes nothing here. The stack position reports on each call, equal or not. A single offset
  // raises 0x4 but an offset list 0x1, and column positions raise two bits, 0x1 and 0x10000, in
  // one report.
  const std::vector<Case> cases = {
      {"same length", [](auto& s) { s.set_length(0, 4.0); }, {}},
      {"NaN length, twice", [](auto& s) { s.set_length(0, nan); s.set_length(0, nan); }, {0x1, 0x1}},
      {"one offset", [](auto& s) { s.set_offset(1, 2.5); }, {0x4}},
      {"offset list", [](auto& s) { s.set_offsets({0.0, 2.5}); }, {0x1}},
      {"same offset list", [](auto& s) { s.set_offsets({-0.5, -0.5}); }, {}},
      {"0.0 then -0.0", [](auto& s) { s.set_offset(0, 0.0); s.set_offset(0, -0.0); }, {0x4}},
      {"short length list", [](auto& s) { s.set_lengths({7.0}); }, {0x1}},
      {"long length list", [](auto& s) { s.set_lengths({4.0, 3.0, 9.0}); }, {}},
      {"name, twice", [](auto& s) { s.set_name("a"); s.set_name("a"); }, {0x10}},
      {"description", [](auto& s) { s.set_description("d"); }, {0x20}},
      {"time stamp, twice", [t](auto& s) { s.set_timestamp(t); s.set_timestamp(t); }, {0x40}},
      {"time stamp now", [](auto& s) { s.set_timestamp(); }, {0x40}},
      {"labels", [](auto& s) { s.set_labels({"X", ""}); }, {0x2}},
      {"one label", [](auto& s) { s.set_label(1, "Y"); }, {0x2}},
      {"stack position, twice",
       [](auto& s) { s.set_stack_position({}); s.set_stack_position({}); }, {0x80, 0x80}},
      {"units, twice", [](auto& s) { s.set_units(0, unit("m")); s.set_units(0, unit("m")); }, {0x1}},
      {"invalid unit", [](auto& s) { s.set_units(0, RuntimeValue("no unit")); }, {0x1}},
      {"data units", [](auto& s) { s.set_data_units(unit("s")); }, {0x4}},
      {"column labels", [](auto& s) { s.set_col_labels(1, {"a", "b", "c"}); }, {0x1}},
      {"column labels emptied",
       [](auto& s) { s.set_col_labels(1, {"a", "b", "c"}); s.set_col_labels(1, {}); }, {0x1}},
      {"column positions", [](auto& s) { s.set_col_positions(1, {0.1, 0.2, 0.4}); }, {0x10001}},
      {"column positions emptied",
       [](auto& s) { s.set_col_positions(1, {0.1, 0.2, 0.4}); s.set_col_positions(1, {}); },
       {0x10001, 0x10001}},
      {"xy positions", [](auto& s) { s.set_xy_col_positions(0, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}); },
       {0x1}},
      {"tag", [](auto& s) { s.set_tag("k", JSON::Value(1)); s.tag("new"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case: the silent cases depend on the defaults, lengths {4, 3} and
    // offsets -0.5, being untouched.
    Recorder info(64, {4, 3});
    c.set(info);
    EXPECT_EQ(info.take(), c.bits);
  }

  Recorder info(64, {4, 3});
  info.set_lengths({7.0});
  EXPECT_EQ(info.lengths(), (std::vector<double>{7.0, 3.0}));
  // Explicit positions take over from the computed ones and clear the axis's equidistant flag. An
  // empty list goes back to computing: -0.5 + 2.5 * 3 / 3 = 2.0 for index 2.
  info.set_col_positions(1, {0.1, 0.2, 0.4});
  EXPECT_FALSE(info.is_equidistant(1));
  EXPECT_EQ(info.col_position(1, 2), 0.4);
  info.set_col_positions(1, {});
  EXPECT_TRUE(info.is_equidistant(1));
  EXPECT_EQ(info.col_position(1, 2), 2.0);
}

TEST(StackInfo, RefusedSettersChangeNothing) {
  using Set = std::function<void(StackInfoImp&)>;
  struct Case {
    const char* error;
    Set set;
  };
  // The axis is checked even when the list given is empty. Indices stop one short of the extent,
  // so pixel 3 of 3 is refused, and a list that is not empty must have exactly one entry per
  // pixel.
  const std::vector<Case> cases = {
      {"Invalid axis specified.", [](auto& s) { s.set_length(2, 1.0); }},
      {"Invalid axis specified.", [](auto& s) { s.set_col_positions(2, {}); }},
      {"Invalid axis specified.", [](auto& s) { s.col_positions(2); }},
      {"Invalid axis specified.", [](auto& s) { s.xy_col_positions(9); }},
      {"Invalid pixel position.", [](auto& s) { s.col_position(1, 3); }},
      {"Wrong number of positions.", [](auto& s) { s.set_col_positions(1, {1.0, 2.0}); }},
      {"Wrong number of positions.", [](auto& s) { s.set_xy_col_positions(1, {{1.0, 2.0}}); }},
      {"Wrong number of labels.", [](auto& s) { s.set_col_labels(0, {"a"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Recorder info(64, {4, 3});
    EXPECT_EQ(error_of([&] { c.set(info); }), c.error);
    // A refusal must come before the first write: no bit is raised, and axis 1 keeps the flag that
    // accepted positions would have cleared.
    EXPECT_TRUE(info.take().empty());
    EXPECT_TRUE(info.is_equidistant(1));
  }

  Recorder locked(64, {4, 3});
  locked.set_locked(true);
  // Clearing labels that are already empty is refused too, so the lock counts even where the call
  // would change nothing.
  const std::vector<Set> refused = {
      [](auto& s) { s.set_name("n"); },
      [](auto& s) { s.set_timestamp(); },
      [](auto& s) { s.set_lengths({1.0}); },
      [](auto& s) { s.set_col_labels(0, {}); },
      [](auto& s) { s.set_offset(0, 1.0); },
      [](auto& s) { s.set_data_units(unit("m")); },
  };
  for (const Set& set : refused)
    EXPECT_EQ(error_of([&] { set(locked); }), "Cannot set values: Object locked.");
  EXPECT_TRUE(locked.name().empty());
  // The stack position and the tags stay writable under the lock. Since the bits were not taken
  // before, the single 0x80 also shows that none of the refused setters reported a change and that
  // the tag raised no bit.
  locked.set_stack_position({});
  locked.set_tag("k", JSON::Value("v"));
  EXPECT_EQ(locked.take(), (std::vector<unsigned int>{0x80}));
  EXPECT_EQ(std::get<JSON::Value>(locked.tag("k")), JSON::Value("v"));
}

// The position list is built on first request and then kept, whereas col_position() works from the
// current length. After the length becomes 8, a pixel is 2 wide and index 1 lies at -0.5 + 1.5 * 2
// = 2.5, while the kept list still says 1.0.
TEST(StackInfo, ComputedColumnPositionsStayUntilReplaced) {
  StackInfoImp info(64, {4});
  EXPECT_EQ(info.col_positions(0), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  info.set_length(0, 8.0);
  EXPECT_EQ(info.col_positions(0), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  EXPECT_EQ(info.col_position(0, 1), 2.5);
}

TEST(StackInfo, UnitsFollowAxisLabels) {
  struct Case {
    std::string label;
    double length;
    const char* unit;  // nullptr: dimensionless
    double factor;
  };
  // The match is case-sensitive ("x" gives no unit), and a longer label such as "pos Y" can still
  // yield metres.
  for (const Case& c : std::vector<Case>{{"X", 4.0, "m", 1e-6},
                                         {"pos Y", 4.0, "m", 1e-6},
                                         {"Z", 0.005, "m", 1.0},
                                         {"T", 4.0, "s", 1.0},
                                         {"x", 4.0, nullptr, 1.0},
                                         {"", 4.0, nullptr, 1.0}}) {
    SCOPED_TRACE(c.label);
    StackInfoImp info(1, {4});
    info.set_label(0, c.label);
    // The length is in place before the units are first read, as the expected factor differs
    // between the cases: 1e-6 for X at 4.0, 1 for Z at 0.005.
    info.set_length(0, c.length);
    const RuntimeValue& u = info.units(0);
    if (c.unit) {
      // Compatibility holds across different factors, so the factor needs its own check.
      EXPECT_TRUE(u.is_compatible(unit(c.unit)));
      EXPECT_DOUBLE_EQ(u.factor(), c.factor);
    } else {
      EXPECT_TRUE(u.is_dimensionless());
    }
  }
  // Units set by hand win over those a label would imply, even when the label is set afterwards.
  StackInfoImp info(1, {4});
  info.set_units(0, unit("s"));
  info.set_label(0, "X");
  EXPECT_TRUE(info.units(0).is_compatible(unit("s")));
}

TEST(StackInfo, DeferredChangesAreReportedOnceAsTheirUnion) {
  Recorder info(1, {4});
  info.beg_defer_info_update_signals();
  info.set_name("n");
  info.set_label(0, "X");
  EXPECT_TRUE(info.take().empty());
  info.end_defer_info_update_signals(false);
  // Name and label, 0x10 | 0x2 = 0x12, arrive as one report.
  EXPECT_EQ(info.take(), (std::vector<unsigned int>{0x12}));

  // Deferrals nest: the inner end reports nothing, and the change goes out only when the outermost
  // one ends.
  info.beg_defer_info_update_signals();
  info.beg_defer_info_update_signals();
  info.set_name("m");
  info.end_defer_info_update_signals(true);
  EXPECT_TRUE(info.take().empty());
  info.end_defer_info_update_signals(true);
  EXPECT_EQ(info.take(), (std::vector<unsigned int>{0x10}));

  // A surplus end must not upset the nesting count, or the next change would be held back or
  // reported wrongly; it is expected at once.
  info.end_defer_info_update_signals(false);  // without a begin
  info.set_name("o");
  EXPECT_EQ(info.take(), (std::vector<unsigned int>{0x10}));
}

TEST(StackTags, PlainTagsInKeyOrder) {
  StackInfoImp info(1, {2});
  info.set_tag("b", JSON::Value(2));
  info.set_tag("a", OProp(1.5));
  EXPECT_EQ(info.tag_keys(), (std::vector<std::string>{"a", "b"}));

  // Asking a non-const object for a missing key inserts it, holding the variant's first
  // alternative, a property without content.
  TagValue& created = info.tag("c");
  EXPECT_EQ(created.index(), 0u);
  EXPECT_FALSE(std::get<OProp>(created).has_content());
  EXPECT_EQ(info.tag_keys(), (std::vector<std::string>{"a", "b", "c"}));

  // Setting an existing key replaces the value together with its alternative: the property becomes
  // a JSON value.
  info.set_tag("a", JSON::Value("text"));
  const StackInfoImp& read = info;
  EXPECT_EQ(std::get<JSON::Value>(read.tag("a")), JSON::Value("text"));
}

TEST(StackTags, GuardedTagsStayOutOfTheTableAndCopies) {
  StackInfoImp info(1, {2});
  {
    // The block limits the locks: the value's lock is released first and the table's last, since
    // locals are destroyed in reverse order. Both are free before the object is copied below.
    auto table = info.safe_tags().lock();
    auto& entry = (*table)["guarded"];
    auto value = entry.lock();
    *value = JSON::Value(7);
  }
  EXPECT_TRUE(info.tag_keys().empty());
  // A copy starts with an empty guarded table, although the source has an entry.
  StackInfoImp copy(info, 0);
  EXPECT_TRUE(copy.safe_tags().value().empty());

  // Several threads at the guarded table, each under the table's and the entry's mutex.
  std::vector<test_support::Thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&info, t] {
      for (int i = 0; i < 200; ++i) {
        // The table lock is taken before the entry's in each thread and held through the round.
        // That one order rules out a deadlock, and operator[] may insert only while the table is
        // locked.
        auto table = info.safe_tags().lock();
        auto value = (*table)["k" + std::to_string(i % 5)].lock();
        *value = JSON::Value(t);
      }
    });
  for (auto& thread : threads) thread.join();
  // The keys k0 to k4, since i % 5 repeats, plus "guarded" make 6.
  EXPECT_EQ(info.safe_tags().value().size(), 6u);

  // Moving, unlike copying, takes the guarded entries along.
  StackInfoImp moved(std::move(info));
  EXPECT_EQ(moved.safe_tags().value().size(), 6u);
  EXPECT_EQ(std::get<JSON::Value>(*moved.safe_tags().value().at("guarded").lock()), JSON::Value(7));
}

TEST(StackInfoCopy, WholeCopyReproducesTheMetadata) {
  Recorder source(64, {4, 3});
  source.set_name("name");
  source.set_description("description");
  source.set_timestamp(StackInfoInterface::time_point(std::chrono::milliseconds(1234)));
  source.set_lengths({8.0, 6.0});
  source.set_offsets({1.0, 2.0});
  source.set_labels({"X", "Y"});
  source.set_col_labels(0, {"a", "b", "c", "d"});
  source.set_col_positions(1, {0.5, 0.7, 0.9});
  source.set_xy_col_positions(1, {{1, 2}, {3, 4}, {5, 6}});
  source.set_data_units(unit("V"));
  source.set_tag("json", JSON::Value(3));
  source.set_tag("prop", OProp(2.5));
  // Locked last, because the setters above would be refused otherwise. The copy must not inherit
  // the lock, which the rename at the end of the copy checks proves by not throwing.
  source.set_locked(true);

  // A type argument of 0 keeps the source's type; another value, such as the 8 used further down,
  // replaces it.
  Recorder copy(source, 0);
  EXPECT_EQ(copy.type(), 64);
  EXPECT_EQ(copy.shape(), source.shape());
  EXPECT_EQ(copy.name(), "name");
  EXPECT_EQ(copy.description(), "description");
  EXPECT_EQ(copy.timestamp(), source.timestamp());
  EXPECT_EQ(copy.lengths(), source.lengths());
  EXPECT_EQ(copy.offsets(), source.offsets());
  EXPECT_EQ(copy.labels(), source.labels());
  EXPECT_EQ(copy.col_labels(0), source.col_labels(0));
  EXPECT_TRUE(copy.is_equidistant(0));
  EXPECT_FALSE(copy.is_equidistant(1));
  EXPECT_EQ(copy.col_positions(1), (std::vector<double>{0.5, 0.7, 0.9}));
  EXPECT_EQ(copy.xy_col_positions(1), source.xy_col_positions(1));
  EXPECT_TRUE(copy.units(0) == source.units(0));  // metre from the label X
  EXPECT_TRUE(copy.data_units() == unit("V"));
  EXPECT_EQ(copy.tag_keys(), (std::vector<std::string>{"json", "prop"}));
  // Compares ids rather than contents, so the copied tag must keep the identity of the source's
  // property.
  EXPECT_EQ(std::get<OProp>(copy.tag("prop")).get_id(), std::get<OProp>(source.tag("prop")).get_id());
  EXPECT_TRUE(copy.take().empty());  // changes during construction reach no override
  copy.set_name("not locked");

  StackInfoImp retyped(source, 8);
  EXPECT_EQ(retyped.type(), 8);
  StackInfoImp scalar(StackInfoImp(1, {}), 0);
  EXPECT_EQ(scalar.number_of_elements(), 0u);
}

TEST(StackInfoCopy, RegionTransferCarriesAxisMetadata) {
  StackInfoImp source(1, {10});
  source.set_label(0, "X");
  source.set_col_labels(0, {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"});
  source.set_name("not taken");
  source.set_tag("not", JSON::Value(1));
  // The source has 10 pixels of size 1 starting at -0.5, which the expected lengths and offsets
  // below build on.
  const Region whole({10});
  using Range = Velk::arrays::Slice::Range;
  auto cut = [&](Range r) { return Region(whole, {r}); };

  struct Case {
    const char* what;
    Region source;
    // Empty selects the constructor without a destination, where the new stack takes the shape of
    // the source region.
    std::optional<Region> destination;
    double length, offset;
    std::vector<std::string> labels;
  };
  // Range ends are exclusive, so {2, 6, 1} means pixels 2 to 5: length 4, offset -0.5 + 2 = 1.5. A
  // step of 2 doubles the pixel size, so 5 pixels again span 10. With a destination the new stack
  // has that region's full extent of 10, and the offset shifts back by its start: 1.5 - 3 = -1.5.
  // Pixels outside the destination range get empty labels.
  const std::vector<Case> cases = {
      {"whole", whole, {}, 10.0, -0.5, source.col_labels(0)},
      {"2 to 5", cut({2, 6, 1}), {}, 4.0, 1.5, {"l2", "l3", "l4", "l5"}},
      {"every second from 1", cut({1, Range::open, 2}), {}, 10.0, 0.5,
       {"l1", "l3", "l5", "l7", "l9"}},
      {"2 to 5 placed at 3 to 6", cut({2, 6, 1}), cut({3, 7, 1}), 10.0, -1.5,
       {"", "", "", "l2", "l3", "l4", "l5", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StackInfoImp info = c.destination ? StackInfoImp(source, c.source, *c.destination, 0)
                                      : StackInfoImp(source, c.source, 0);
    EXPECT_DOUBLE_EQ(info.length(0), c.length);
    EXPECT_DOUBLE_EQ(info.offset(0), c.offset);
    EXPECT_EQ(info.col_labels(0), c.labels);
    EXPECT_EQ(info.label(0), "X");
    // Only axis metadata travels through a region; name and tags stay behind.
    EXPECT_TRUE(info.name().empty());
    EXPECT_TRUE(info.tag_keys().empty());
  }
  // Destination index 3 and source index 2 share their centre.
  StackInfoImp placed(source, cut({2, 6, 1}), cut({3, 7, 1}), 0);
  // Both centres are 2.0: -1.5 + 3.5 on the new stack and -0.5 + 2.5 on the source.
  EXPECT_DOUBLE_EQ(placed.col_position(0, 3), source.col_position(0, 2));

  StackInfoImp plane(1, {4, 3});
  // Both regions hold 12 elements, so it is the shapes that are compared, not the counts.
  EXPECT_EQ(error_of([&] { StackInfoImp(plane, Region({4, 3}), Region({3, 4}), 0); }),
            "Cannot transform meta-data: Source and destination slice shapes do not match.");
  Region outside({4, 3});
  // Moving the start to 2 while the extent stays 4 makes the region reach to 6 on an axis of 4
  // pixels.
  outside.origin[0] = 2;
  EXPECT_EQ(error_of([&] { StackInfoImp(plane, outside, 0); }),
            "Cannot transform meta-data: Region lies outside the stack.");
}

TEST(StackInfoCopy, RegionTransferOfPermutedAxes) {
  StackInfoImp source(1, {4, 3});
  source.set_labels({"X", "Y"});
  source.set_col_positions(1, {0.0, 10.0, 30.0});
  // After the permutation, axis 0 is the source's axis 1 and the reverse, so labels, positions and
  // lengths must swap along with the shape.
  StackInfoImp info(source, Region({4, 3}).permute({1, 0}), 0);
  EXPECT_EQ(info.shape(), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(info.labels(), (std::vector<std::string>{"Y", "X"}));
  EXPECT_EQ(info.col_positions(0), (std::vector<double>{0.0, 10.0, 30.0}));
  EXPECT_TRUE(info.is_equidistant(0));  // the positions travel, the flag stays
  EXPECT_DOUBLE_EQ(info.length(1), 4.0);
}

}  // namespace

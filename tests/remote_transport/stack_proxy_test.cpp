/*
 * Exercises the stack wrapper that remote clients talk to, mostly by acting through the proxy and
 * then inspecting the core stack beneath it. In-memory stacks come from a type, sizes and raw
 * sample pointers; the tests then follow their metadata, tags, parameter tree, change signals and
 * shared arrays. A fixture writes a small file and reopens it, so that the same calls can be
 * checked on samples that must first be read from disk. Failures are compared by exact message or
 * exception type, so both are part of the contract held here.
 */
#include "remote_transport/stack_proxy.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_thread.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using Velk::arrays::Slice;

// The raw pointer that create_stack returns is owned by the caller, hence the immediate
// unique_ptr. Both sample pointers are borrowed, so their buffers must live through the call;
// leaving out imag means a single plane.
std::unique_ptr<Remote::Stack> make(Remote::Type type, std::vector<std::size_t> sizes,
                                    const void* data = nullptr, const void* imag = nullptr) {
  return std::unique_ptr<Remote::Stack>(
      Remote::create_stack(Remote::Data{type, std::move(sizes), data, imag, {}}));
}

// The in-memory core stack under a proxy made by create_stack.
Velk::arrays::StackInterface& core(Remote::Stack& stack) {
  // Casting to references makes a wrong stack kind throw std::bad_cast instead of yielding null.
  // The result refers into the object held by the proxy, so use it only while the given stack is
  // alive.
  return dynamic_cast<Velk::arrays::StackInterface&>(
      *dynamic_cast<Remote::Stack_Proxy&>(stack).lock());
}

// T must be the stack's element type: the cast from the untyped data pointer is unchecked, and the
// element count is in units of T. Returning a copy lets callers pass a temporary comparison around
// without tying it to the stack.
template <class T>
std::vector<T> samples_of(Remote::Stack& stack) {
  const auto& memory = core(stack);
  const auto* first = static_cast<const T*>(memory.get_data_ptr());
  return std::vector<T>(first, first + memory.number_of_elements());
}

// The key is cut at its first separator: tag is what stands before it, path all that follows,
// further separators included.
std::string path_error(const std::string& tag, const std::string& path) {
  return "Access to tag '" + tag + "', path '" + path +
         "': Not implemented yet. Read and write whole tags at a time.";
}

// ---- Data and create_stack ------------------------------------------------------------------

TEST(RemoteData, SizeAndMatches) {
  // No sizes give the empty product, 1, while a single zero size makes the whole product 0 (3 * 0
  // * 2).
  EXPECT_EQ((Remote::Data{Remote::UInt8, {}, nullptr, nullptr, {}}.size()), 1u);
  EXPECT_EQ((Remote::Data{Remote::UInt8, {3, 2}, nullptr, nullptr, {}}.size()), 6u);
  EXPECT_EQ((Remote::Data{Remote::UInt8, {3, 0, 2}, nullptr, nullptr, {}}.size()), 0u);

  struct Case {
    std::vector<std::size_t> sizes, shape;
    bool matches;
  };
  // Sizes absent from the data count as 1, so {4, 3} fits the shape {4, 3, 1} but not {4, 3, 2}.
  // The rule is one-sided: a shape with fewer axes than the data never fits here, not even {}
  // against {1}.
  for (const Case& c : std::vector<Case>{{{4, 3}, {4, 3, 1}, true},
                                         {{4, 3}, {4, 3}, true},
                                         {{4, 3}, {4}, false},
                                         {{4, 3}, {4, 2}, false},
                                         {{4, 3}, {4, 3, 2}, false},
                                         {{}, {1, 1}, true},
                                         {{}, {}, true},
                                         {{1}, {}, false}}) {
    const Remote::Data data{Remote::UInt8, c.sizes, nullptr, nullptr, {}};
    EXPECT_EQ(data.matches(c.shape), c.matches) << c.sizes.size() << " sizes, " << c.shape.size();
  }
}

// Every type with a sample size copies all its bytes, those outside the named ten too.
TEST(RemoteData, CopiesEveryByteOfEveryTypeWithASampleSize) {
  // Room for three elements of the widest type, 16 bytes each. The values run from 1 to 48, so no
  // source byte equals the zero fill of the target and a skipped byte shows up.
  std::vector<unsigned char> source(3 * 16);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i + 1);
  for (const int type : {velk_dt_uint8, velk_dt_int16, velk_dt_uint32, velk_dt_single,
                         velk_dt_double, velk_dt_uint64, velk_dt_int64, velk_dt_rgb,
                         velk_dt_logical, velk_dt_cplx_single, velk_dt_cplx_double}) {
    const std::size_t bytes = 3 * velk_dt_get_size(type);
    // The extra byte gives even the 16-byte type, which fills all 48, one byte behind its samples
    // where an overrun would be seen.
    std::vector<unsigned char> out(source.size() + 1, 0);
    Remote::Data{static_cast<Remote::Type>(type), {3}, source.data(), nullptr, {}}.copy(out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + bytes, source.begin())) << type;
    EXPECT_TRUE(std::all_of(out.begin() + bytes, out.end(), [](auto b) { return b == 0; })) << type;
  }
  std::vector<unsigned char> untouched(4, 0);
  EXPECT_EQ(error_of([&] {
              // This code has no sample size, so the number of bytes to copy cannot be worked out
              // and copy throws.
              Remote::Data{static_cast<Remote::Type>(0x4000), {2}, source.data(), nullptr, {}}.copy(
                  untouched.data());
            }),
            "Unknown type of elements.");
}

TEST(RemoteData, InterleavesComplexPlanes) {
  // Opposite signs tell the planes apart: element 0 takes 1 from the first and -1 from the second,
  // giving (1, -1). Swapped or merely concatenated planes would fail.
  const std::vector<float> re32{1, 2, 3}, im32{-1, -2, -3};
  std::vector<std::complex<float>> out32(3);
  Remote::Data{Remote::Complex32, {3}, re32.data(), im32.data(), {}}.copy(out32.data());
  EXPECT_EQ(out32, (std::vector<std::complex<float>>{{1, -1}, {2, -2}, {3, -3}}));

  const std::vector<double> re64{0.5, 1.5}, im64{7, 8};
  const auto stack = make(Remote::Complex64, {2, 1}, re64.data(), im64.data());
  EXPECT_EQ(samples_of<std::complex<double>>(*stack),
            (std::vector<std::complex<double>>{{0.5, 7}, {1.5, 8}}));
  // One plane: already interleaved.
  const auto interleaved = make(Remote::Complex64, {1}, re64.data());
  // The two doubles 0.5 and 1.5 are read as the real and imaginary part of one element, so a
  // single size of 1 uses up the whole buffer.
  EXPECT_EQ(samples_of<std::complex<double>>(*interleaved),
            (std::vector<std::complex<double>>{{0.5, 1.5}}));
}

TEST(RemoteCreateStack, CopiesTheSamplesOrLeavesZeros) {
  const std::vector<std::int16_t> values{1, -2, 3, -4, 5, -32768};
  const auto copied = make(Remote::Int16, {3, 2}, values.data());
  EXPECT_EQ(copied->type(), Remote::Int16);
  EXPECT_EQ(copied->shape(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(samples_of<std::int16_t>(*copied), values);

  // Without a data pointer the samples must still be initialised, as clients can read them
  // straight away.
  const auto zeros = make(Remote::Int16, {3, 2});
  EXPECT_EQ(samples_of<std::int16_t>(*zeros), std::vector<std::int16_t>(6, 0));

  // These values need the full 64 bits: 1 << 40 would be lost in a 32-bit copy, and the all-ones
  // value would not survive a detour through double.
  const std::vector<std::uint64_t> wide{1ull << 40, 2, ~0ull};
  const auto uint64 = make(static_cast<Remote::Type>(velk_dt_uint64), {3}, wide.data());
  EXPECT_EQ(static_cast<int>(uint64->type()), velk_dt_uint64);
  EXPECT_EQ(samples_of<std::uint64_t>(*uint64), wide);

  // No sizes, or a size 0: a stack without samples, which receives nothing.
  EXPECT_EQ(make(Remote::Float64, {}, values.data())->number_of_elements(), 0u);
  // The buffer holds 16-bit integers rather than doubles, which does not matter because no element
  // is copied. The stack differs from Data::size() here: no sizes mean 0 elements, not 1.
  EXPECT_EQ(make(Remote::Float64, {4, 0}, values.data())->number_of_elements(), 0u);
  EXPECT_EQ(error_of([&] { make(static_cast<Remote::Type>(0x4000), {2}, values.data()); }),
            "Unknown type of elements.");
}

// ---- metadata -----------------------------------------------------------------------------

TEST(RemoteStackProxy, ForwardsMetadataAndChecksAxes) {
  // Each axis has a different extent, so a mixed-up axis shows. The column lists below follow
  // them: three labels on axis 1, two positions on axis 2, four XY pairs on axis 0.
  const auto stack = make(Remote::UInt8, {4, 3, 2});
  stack->set_name("n");
  stack->set_description("d");
  stack->set_labels({"X", "Y", "Z"});
  // Single-axis setters run after the whole-list ones, so reading the list back proves that just
  // one entry changed: X, Y, Z becomes X, Q, Z.
  stack->set_label(1, "Q");
  stack->set_lengths({1, 2, 3});
  stack->set_length(2, 9);
  stack->set_offsets({0, 0, 0});
  stack->set_offset(0, -1);
  stack->set_col_labels(1, {"a", "b", "c"});
  stack->set_col_positions(2, {5, 6});
  stack->set_xy_col_positions(0, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});

  EXPECT_EQ(stack->name(), "n");
  EXPECT_EQ(stack->description(), "d");
  EXPECT_EQ(stack->labels(), (std::vector<std::string>{"X", "Q", "Z"}));
  EXPECT_EQ(stack->label(0), "X");
  EXPECT_EQ(stack->lengths(), (std::vector<double>{1, 2, 9}));
  EXPECT_EQ(stack->length(2), 9);
  EXPECT_EQ(stack->offsets(), (std::vector<double>{-1, 0, 0}));
  EXPECT_EQ(stack->offset(0), -1);
  EXPECT_EQ(stack->col_labels(1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stack->col_positions(2), (std::vector<double>{5, 6}));
  EXPECT_EQ(stack->xy_col_positions(0).back(), (Remote::XYPosition{7, 8}));
  EXPECT_EQ(stack->number_of_elements(), 24u);
  EXPECT_EQ(stack->number_of_dimensions(), 3u);
  EXPECT_EQ(stack->sizes(), stack->shape());
  EXPECT_EQ(stack->size(0), 4u);

  // Sizes and metadata reject a bad axis differently: size() throws std::out_of_range, the
  // per-axis metadata calls std::invalid_argument with a fixed message. Both ends are tried, -1
  // and 3, the first index past the last axis.
  EXPECT_THROW(stack->size(3), std::out_of_range);
  EXPECT_THROW(stack->size(-1), std::out_of_range);
  EXPECT_EQ(error_of([&] { stack->label(-1); }), "Invalid axis specified.");
  EXPECT_EQ(error_of([&] { stack->set_length(3, 1); }), "Invalid axis specified.");
  EXPECT_THROW(stack->offset(-1), std::invalid_argument);
}

TEST(RemoteStackProxy, IsNoRemoteObject) {
  const auto stack = make(Remote::UInt8, {1});
  // The lambda covers the whole chain, so the error may come from asking for the future or from
  // get().
  EXPECT_EQ(error_of([&] { stack->connection_future()->get(); }), "Not a remote object.");
  EXPECT_TRUE(stack->methods().empty());
  EXPECT_EQ(error_of([&] { stack->call("share", {}); }), "Object has no method 'share'.");
}

// ---- tags and parameters --------------------------------------------------------------------

TEST(RemoteStackProxy, TagKeysAddressWholeTags) {
  const auto stack = make(Remote::UInt8, {1});
  struct Case {
    const char* what;
    // Calls are stored unevaluated, so that each one throws inside error_of and not while the
    // table is being built.
    std::function<void()> call;
    std::string message;
  };
  // The JSON forms split at a slash only; the forms with a trailing underscore split at a dot or a
  // slash, whichever comes first. So "a/b.c" leaves the path "b.c" and "x.y/z" leaves "y/z". A
  // leading slash gives an empty tag name.
  const std::vector<Case> cases{
      {"tag a/b", [&] { stack->tag("a/b"); }, path_error("a", "b")},
      {"set_tag a/b/c", [&] { stack->set_tag("a/b/c", 1); }, path_error("a", "b/c")},
      {"tag_ a.b", [&] { stack->tag_("a.b"); }, path_error("a", "b")},
      {"set_tag_ a/b.c", [&] { stack->set_tag_("a/b.c", OProp()); }, path_error("a", "b.c")},
      {"set_tag_ x.y/z", [&] { stack->set_tag_("x.y/z", OProp()); }, path_error("x", "y/z")},
      {"safe_tag a/b", [&] { stack->safe_tag("a/b"); }, path_error("a", "b")},
      {"set_safe_tag /b", [&] { stack->set_safe_tag("/b", 1); }, path_error("", "b")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message) << c.what;
  // Refused writes must fail before anything is stored, or a half-made tag "a" would remain.
  EXPECT_TRUE(core(*stack).tag_keys().empty());

  // The JSON forms take a dot as part of the name; a separator at the end is kept too.
  stack->set_tag("a.b", "whole");
  EXPECT_EQ(stack->tag("a.b"), JSON::Value("whole"));
  // Nothing follows this slash, so there is no path to refuse and the key is taken whole.
  stack->set_tag("end/", 2);
  EXPECT_EQ(stack->tag("end/"), JSON::Value(2));
  EXPECT_EQ(core(*stack).tag_keys(), (std::vector<std::string>{"a.b", "end/"}));
}

TEST(RemoteStackProxy, ReadingTagsNeedsTheirFormAndAddsNothing) {
  const auto stack = make(Remote::UInt8, {1});
  OProp tree;
  JSON::create_value(JSON::Object{{"k", 3}}, tree);
  // A tag holds one of two forms, a JSON value or a property tree. One is stored through each
  // setter, and reading it through the other getter throws std::bad_variant_access instead of
  // converting.
  stack->set_tag("json", JSON::Array{1, "x"});
  stack->set_tag_("tree", tree);

  EXPECT_EQ(stack->tag("json"), JSON::Value(JSON::Array{1, "x"}));
  EXPECT_EQ(JSON::get_value(stack->tag_("tree")), JSON::Value(JSON::Object{{"k", 3}}));
  EXPECT_THROW(stack->tag("tree"), std::bad_variant_access);
  EXPECT_THROW(stack->tag_("json"), std::bad_variant_access);
  // A missing tag reads as an empty property tree and is not created.
  EXPECT_THROW(stack->tag("missing"), std::bad_variant_access);
  // The same absent tag makes tag() throw, because the empty tree it reads as is not JSON.
  EXPECT_EQ(stack->tag_("missing"), OProp());
  EXPECT_EQ(core(*stack).tag_keys(), (std::vector<std::string>{"json", "tree"}));

  // A tag written later replaces the other form.
  stack->set_tag("tree", 5);
  // The same call threw above while the tag held a tree, so the write changed the stored form and
  // not just the value.
  EXPECT_EQ(stack->tag("tree"), JSON::Value(5));
}

TEST(RemoteStackProxy, SafeTags) {
  const auto stack = make(Remote::UInt8, {1});
  // This is the standard library's own text for a failed lookup, so the expectation depends on its
  // wording. Unlike a plain tag, a missing safe tag is an error and not an empty tree.
  EXPECT_EQ(error_of([&] { stack->safe_tag("k"); }), "map::at");
  stack->set_safe_tag("k", JSON::Object{{"a", 1}});
  EXPECT_EQ(stack->safe_tag("k"), JSON::Value(JSON::Object{{"a", 1}}));
  EXPECT_TRUE(core(*stack).tag_keys().empty());  // the plain tags are another table

  // An entry that holds a property tree is not read as JSON, but replaced by a write.
  auto& table = core(*stack).safe_tags();
  // Indexing creates the entry in its default state, which is a property tree. This goes round the
  // proxy, since set_safe_tag would store JSON.
  table.value()["tree"];
  EXPECT_THROW(stack->safe_tag("tree"), std::bad_variant_access);
  stack->set_safe_tag("tree", "now json");
  EXPECT_EQ(stack->safe_tag("tree"), JSON::Value("now json"));
  // Both mutexes are free again, also after a failure.
  EXPECT_TRUE(table.mutex().try_lock());
  // A successful try_lock takes the mutex, so it has to be given back before the stack is used
  // further.
  table.mutex().unlock();
  EXPECT_TRUE(table.value().at("tree").mutex().try_lock());
  table.value().at("tree").mutex().unlock();
}

TEST(RemoteStackProxy, ParametersReadTheLythTreeWithoutChangingIt) {
  const auto stack = make(Remote::UInt8, {1});
  const auto keys = [&] { return core(*stack).tag_keys(); };
  // No "lyth" tag: an empty tree, which finds nothing and is not created.
  EXPECT_EQ(error_of([&] { stack->parameters("a/b"); }), "No property 'a/b'");
  // The two lookups differ on a miss: parameters() throws and names the full path, parameters_()
  // returns an empty property. They also differ in separator here, slash against dot.
  EXPECT_EQ(stack->parameters_("a.b"), OProp());
  EXPECT_TRUE(keys().empty());

  OProp tree;
  JSON::create_value(JSON::Object{{"a", JSON::Object{{"b", 5}, {"c", "text"}}}}, tree);
  stack->set_tag_("lyth", tree);
  EXPECT_EQ(stack->parameters("a/b"), JSON::Value(5));
  EXPECT_EQ(stack->parameters("a"), JSON::Value(JSON::Object{{"b", 5}, {"c", "text"}}));
  EXPECT_THROW(stack->parameters("a/x"), JSON::No_Property_Error);
  EXPECT_EQ(JSON::get_value(stack->parameters_("a.c")), JSON::Value("text"));
  // The creating lookup finds an empty value for a missing member and leaves the tree.
  EXPECT_EQ(stack->parameters_("a.new"), OProp());
  // Comparing the entire tree would reveal a member "new" left behind by the lookup just made.
  EXPECT_EQ(JSON::get_value(stack->tag_("lyth")),
            JSON::Value(JSON::Object{{"a", JSON::Object{{"b", 5}, {"c", "text"}}}}));

  // Overwrites the tree with the JSON form, which neither lookup can walk, so both fail on the
  // stored form before any path is searched.
  stack->set_tag("lyth", 1);
  EXPECT_THROW(stack->parameters("a"), std::bad_variant_access);
  EXPECT_THROW(stack->parameters_("a"), std::bad_variant_access);
}

// ---- data-changed signal ------------------------------------------------------------------

TEST(RemoteStackProxy, SignalsDataChangedPerAxis) {
  const auto stack = make(Remote::UInt8, {6, 3, 2});
  std::vector<Slice> got;
  Velk::callback::Token token;
  core(*stack).connect_data_changed_cb(
      [&](Velk::arrays::StackInterface*, const Slice& slice) {
        // The slice arrives by reference for the duration of the callback, so it is copied for the
        // checks made later.
        got.push_back(slice);
        return Velk::Ignore_Result();
      },
      token);
  // A default range stands for the whole axis, and is what axes without a given range are filled
  // with.
  const Slice::Range all{};
  stack->signal_data_changed();
  stack->signal_data_changed({{2, 5}});
  // One range more than the stack has axes: {7, 9} is dropped. Given ranges gain a step of 1, so
  // {2, 5} in the call above arrives as {2, 5, 1}, followed by two whole axes.
  stack->signal_data_changed({{0, 1}, {1, 2}, {0, 2}, {7, 9}});
  // Stops the test on a wrong count, as the elements are indexed next.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Slice{all, all, all}));
  EXPECT_EQ(got[1], (Slice{{2, 5, 1}, all, all}));
  EXPECT_EQ(got[2], (Slice{{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}));
}

// ---- samples of in-memory stacks and stacks without samples ---------------------------------

TEST(RemoteStackProxy, InMemorySamplesAreTheStacksOwn) {
  const std::vector<std::uint16_t> values{1, 2, 3, 4};
  const auto stack = make(Remote::UInt16, {2, 2}, values.data());
  // Kept across share() to show that sharing converts this very array in place: the same object
  // turns shared, and pointers handed out earlier stay valid.
  const auto before = stack->array();
  EXPECT_EQ(before, core(*stack).data());
  EXPECT_FALSE(before->is_shared());

  const std::string name = stack->share();
  EXPECT_EQ(stack->share(), name);
  EXPECT_TRUE(before->is_shared());
  EXPECT_EQ(stack->array(), before);
  // Opens the memory by name as another process would. Its 8 bytes are four samples of 2 bytes
  // each.
  Velk::Array peer(name, 8);
  EXPECT_EQ(std::memcmp(peer.data(), values.data(), 8), 0);
}

TEST(RemoteStackProxy, StacksWithoutSamplesHaveNoData) {
  // This core object knows type and shape but holds no samples, so metadata works while anything
  // that needs data must throw. The proxy is built directly because create_stack would allocate
  // samples.
  Remote::Stack_Proxy stack(std::make_shared<Velk::arrays::StackInfoImp>(velk_dt_uint8,
                                                                         std::vector<std::size_t>{2}));
  EXPECT_EQ(stack.shape(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(error_of([&] { stack.share(); }), "Data not available.");
  EXPECT_EQ(error_of([&] { stack.array(); }), "Data not available.");
  stack.signal_data_changed({{0, 1}});  // nothing to signal
}

// ---- file-backed stacks ---------------------------------------------------------------------

class FileStackProxy : public ::testing::Test {
 protected:
  // Stores the samples 10 to 15 and closes the writer before reopening the file for reading, so
  // that stacks taken from file_ are backed by the finished file and not by memory.
  void SetUp() override {
    auto writer = Velk::create_file(false);
    writer->open(root_ / "one.vbf", Velk::bf::DiskFile::Write);
    Velk::arrays::StackImp source(velk_dt_int32, {3, 2});
    std::iota(static_cast<std::int32_t*>(source.get_data_ptr()),
              static_cast<std::int32_t*>(source.get_data_ptr()) + 6, 10);
    source.set_name("stored");
    writer->write_stack(&source, 0);
    writer->close();
    file_ = Velk::open_file(root_ / "one.vbf", Velk::bf::DiskFile::Read);
    // Counts progress calls as a measure of disk access: a count that stays the same means that no
    // further reading was reported.
    file_->set_progress_cb([this](std::uint64_t) {
      ++reads_;
      return true;
    });
  }

  // Wraps the file's first stack in a new proxy on each call, so no shared copy carries over from
  // one proxy to the next.
  std::shared_ptr<Remote::Stack_Proxy> proxy() {
    return std::make_shared<Remote::Stack_Proxy>(file_->get_stack(0));
  }

  // Member order matters: root_ is initialised from temp_, and destruction in reverse order lets
  // go of file_ before the directory object.
  test_support::TempDir temp_{"stack_proxy"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<Velk::bf::FileInterface> file_;
  int reads_ = 0;
};

TEST_F(FileStackProxy, ShareCopiesTheSamplesOnce) {
  const auto stack = proxy();
  EXPECT_EQ(stack->name(), "stored");
  EXPECT_EQ(stack->type(), Remote::Int32);
  const std::string name = stack->share();
  const int reads = reads_;
  // Proves that the first share did read from the file; otherwise the unchanged count checked
  // after the second share would mean nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(stack->share(), name);
  EXPECT_EQ(reads_, reads);

  // array() maps the segment anew on every call.
  const auto first = stack->array(), second = stack->array();
  EXPECT_NE(first, second);
  // Six samples of 4 bytes are 24; the mapping may be larger than the samples, so only a lower
  // bound is required before reading them.
  ASSERT_GE(first->size(), 24u);
  const auto* samples = reinterpret_cast<const std::int32_t*>(first->data());
  EXPECT_EQ(std::vector<std::int32_t>(samples, samples + 6),
            (std::vector<std::int32_t>{10, 11, 12, 13, 14, 15}));
  // The two arrays are separate objects over the same memory, so a write through one must be
  // visible through the other.
  first->data()[0] = 99;
  EXPECT_EQ(second->data()[0], 99);
  EXPECT_EQ(reads_, reads);

  stack->signal_data_changed();  // not an in-memory stack: nothing happens
}

// Scripts release the interpreter lock around share(): one copy, one name, for all.
TEST_F(FileStackProxy, ConcurrentSharesMakeOneCopy) {
  const auto stack = proxy();
  // Sized before the threads start: each thread writes its own element through a reference, which
  // a reallocation would leave dangling. The names are compared only after every join.
  std::vector<std::string> names(4);
  std::vector<test_support::Thread> threads;
  for (auto& name : names) threads.emplace_back([&] { name = stack->share(); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [&](auto& n) { return n == names[0]; }));
}

TEST_F(FileStackProxy, OutlivesTheFileForMetadataOnly) {
  const auto stack = proxy();
  // Drops the fixture's hold on the file while the proxy lives on. Name and shape must still be
  // served, but share() has yet to read the samples and so needs the open file.
  file_.reset();
  EXPECT_EQ(stack->name(), "stored");
  EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(error_of([&] { stack->share(); }), "Cannot access File_Stack, file has been closed.");
}

}  // namespace

// Trees far deeper than any reader builds, made through the public operations (nesting by
// assignment, one long creating path): every walk over them keeps to a small call stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/compare.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "VelkIo/props/visitor.hpp"
#include "support/small_stack.hpp"

namespace {

using test_support::on_small_stack;

// A recursive walk would need at least one stack frame for each of these levels.
constexpr int depth = 100000;

// Nesting by assignment: {a: {a: ... {a: leaf}}}.
OProp nested_structs(int levels, OProp leaf) {
  OProp p = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    OProp outer;
    // Moving p hands the finished inner tree to its new parent, so each level costs the same
    // however deep the tree already is.
    outer.set<OPropstruct>().emplace_back("a", std::move(p));
    p = std::move(outer);
  }
  return p;
}

// Cell arrays of one cell each, around struct arrays of one structure each, alternating.
OProp nested_arrays(int levels, OProp leaf) {
  OProp p = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    // Round 0 puts the leaf into a struct array and round 1 puts that into a cell array. With an
    // even number of levels the outermost layer is therefore a cell array.
    if (i % 2) {
      OProparray<OProp> cells(1);
      cells[0] = std::move(p);
      p = OProp(std::move(cells));
    } else {
      OProparray<OPropstruct> structs(1);
      structs[0].emplace_back("s", std::move(p));
      p = OProp(std::move(structs));
    }
  }
  return p;
}

// {a: {a: ... {a: leaf}}}, each map with the member b = true as well when `extra` is set.
JSON::Value nested_maps(int levels, JSON::Value leaf, bool extra = false) {
  JSON::Value v = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    JSON::Value outer;
    auto& map = outer.promote_as<JSON::Object>();
    map["a"] = std::move(v);
    // The extra member gives a merge something at each level that the other tree lacks.
    if (extra) map["b"] = true;
    v = std::move(outer);
  }
  return v;
}

// The separator goes between steps only: "a" three times with "." gives "a.a.a", and n = 0 gives
// an empty path.
std::string repeated(const std::string& step, int n, const std::string& separator) {
  std::string path;
  for (int i = 0; i < n; ++i) {
    if (i) path += separator;
    path += step;
  }
  return path;
}

TEST(DeepTrees, JsonFormAndText) {
  on_small_stack([] {
    const OProp tree = nested_structs(depth, OProp(7));
    JSON::Value json = JSON::get_value(tree);
    const JSON::Value* v = &json;
    // Each struct level becomes one object, so exactly depth steps lead to the leaf; at() throws
    // if a level is missing.
    for (int i = 0; i < depth; ++i) v = &std::get<JSON::Object>(*v).at("a");
    EXPECT_EQ(*v, JSON::Value(7));

    // Indented text grows with the square of the depth: a shallower tree shows the walk.
    const std::string text = velk_export_json(nested_structs(3000, OProp(7)));
    EXPECT_EQ(text.substr(0, 11), "{\n  \"a\" : {");
    EXPECT_EQ(text.back(), '}');
    // Each level indents by two spaces, so the leaf inside 3000 objects starts after 6000 of them.
    EXPECT_NE(text.find(std::string(2 * 3000, ' ') + "\"a\" : 7"), std::string::npos);

    const JSON::Value arrays = JSON::get_value(nested_arrays(depth, OProp(1.5)));
    const JSON::Value* a = &arrays;
    for (int i = 0; i < depth; ++i) {
      a = &std::get<JSON::Array>(*a).front();
      // The walk runs from the outside in, so step i meets the layer built in round depth - 1 - i.
      // Even rounds built struct arrays, whose element is an object to be opened through "s"; a
      // cell array's element is already the next layer.
      if ((depth - 1 - i) % 2 == 0) a = &std::get<JSON::Object>(*a).at("s");  // a struct array
    }
    EXPECT_EQ(*a, JSON::Value(1.5));
  });
}

TEST(DeepTrees, OneLongCreatingPath) {
  on_small_stack([] {
    OProp tree;
    // The creating path separates its steps with dots, while find_property below is given slashes.
    tree[repeated("a", depth, ".")] = OProp(3);
    const std::string slashes = repeated("a", depth, "/");
    const auto [found, rest] = JSON::find_property(tree, slashes);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get<int>(), 3);
    // An empty rest means the whole path was used up.
    EXPECT_EQ(rest, "");
    EXPECT_EQ(JSON::find_property(std::as_const(tree), slashes).first, found);
    // One step below the int leaf there is nothing to find, which gives null instead of an error.
    EXPECT_EQ(JSON::find_property(tree, slashes + "/b").first, nullptr);
  });
}

TEST(DeepTrees, Comparison) {
  on_small_stack([] {
    const OProp a = nested_structs(depth, OProp(1));
    // Built separately, so a and b share no content and equality has to be settled at the leaf.
    const OProp b = nested_structs(depth, OProp(1));
    const OProp c = nested_structs(depth, OProp(2));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // 1 + 2^-52 is the next double after 1. The comparison with options accepts this difference
    // and plain == does not.
    const OProp close = nested_arrays(depth, OProp(1.0 + std::ldexp(1.0, -52)));
    EXPECT_TRUE(Velk::props::is_equal(nested_arrays(depth, OProp(1.0)), close, {true, {}}));
    EXPECT_FALSE(nested_arrays(depth, OProp(1.0)) == close);
    EXPECT_FALSE(nested_arrays(depth, OProp(1)) == nested_arrays(depth, OProp(2)));
  });
}

TEST(DeepTrees, WritingJsonIntoAnExistingTree) {
  on_small_stack([] {
    OProp tree = nested_structs(depth, OProp(0));
    JSON::set_value(nested_maps(depth, JSON::Value(5)), tree);
    // get<int> throws on another type, so this also shows that the leaf is still an int after the
    // write.
    EXPECT_EQ(JSON::find_property(tree, repeated("a", depth, "/")).first->get<int>(), 5);
  });
}

TEST(DeepTrees, Visitor) {
  struct Counter : OPropVisitor {
    int entered = 0, left = 0;
    std::size_t deepest = 0;
    int visit(const OProp&) override {
      ++entered;
      // The stack is sampled on entry, when it holds the containers around the visited value.
      deepest = std::max(deepest, stack.size());
      return 1;
    }
    bool visit_exit(const OProp&) override {
      ++left;
      return true;
    }
  };
  on_small_stack([] {
    Counter counter;
    EXPECT_TRUE(counter.run(nested_structs(depth, OProp(1))));
    // There are depth structs and one leaf, hence depth + 1 visits, but at most depth entries on
    // the stack.
    EXPECT_EQ(counter.entered, depth + 1);
    EXPECT_EQ(counter.left, depth + 1);
    EXPECT_EQ(counter.deepest, static_cast<std::size_t>(depth));
    EXPECT_TRUE(counter.stack.empty());
  });
}

TEST(DeepTrees, JsonMerge) {
  on_small_stack([] {
    // Within the JSON reader's nesting limit, and far beyond it.
    for (int levels : {10000, depth}) {
      const JSON::Value from = nested_maps(levels, JSON::Value(2));
      JSON::Value into = nested_maps(levels, JSON::Value(1), true);
      // The leaves 2 and 1 conflict. With the last flag false the merge throws, and into must
      // remain usable for the next call, where the flag is true and the leaf is overwritten.
      EXPECT_THROW(JSON::merge(from, into, false, false, false), std::invalid_argument);
      JSON::merge(from, into, false, false, true);
      const JSON::Value* v = &into;
      for (int i = 0; i < levels; ++i) {
        // Two members at each level show that "b", absent from the source, survived the merge.
        EXPECT_EQ(std::get<JSON::Object>(*v).size(), 2u);
        v = &std::get<JSON::Object>(*v).at("a");
      }
      EXPECT_EQ(*v, JSON::Value(2));
    }
  });
}

}  // namespace

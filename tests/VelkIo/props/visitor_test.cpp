/*
 * Walks property trees with a logging visitor and compares the recorded events, their order and
 * their paths with the expected ones. The logger writes an event down first and then asks an
 * optional hook for the result, so the last log entry names the callback that ended a stopped
 * walk. The tests cover leaves, structures, structure arrays, string arrays and cells, and how
 * results from the callbacks skip a branch, stop the walk or raise an error. They also check what
 * the visitor's stack and string index hold after a walk.
 */
#include "VelkIo/props/visitor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The largest std::size_t. Here it stands both for "the whole stack" in get_path and for "not
// inside a string array" in string_index.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Logs every callback with the current path; `answer` may change a visit result.
class Logger : public OPropVisitor {
 public:
  std::vector<std::string> log;
  // Without a function the result is 1, which lets the walk go on into the children.
  std::function<int(const std::string& event)> answer;
  std::function<bool(const std::string& event)> keep_going;

  int visit(const OProp& p) override { return reply("visit " + describe(p)); }
  bool visit_exit(const OProp& p) override { return go_on("exit " + describe(p)); }
  int visit(const OPropstruct&) override { return reply("visit struct@" + get_cur_path()); }
  bool visit_exit(const OPropstruct&) override { return go_on("exit struct@" + get_cur_path()); }
  // Called for the elements of a string array; a single string goes through visit and visit_exit
  // of OProp, as the "char@b" events show.
  bool visit_exit(const OPropstring& s) override {
    return go_on("string " + std::to_string(string_index) + " " + s.to_utf8() + "@" +
                 get_cur_path());
  }

 private:
  std::string describe(const OProp& p) const {
    // Gives for example "int32@a" for a scalar, "cell[]@c" for an array, and nothing after the '@'
    // for the root.
    return std::string(velk_dt_get_name(p.get_id())) + (p.is_array() ? "[]" : "") + "@" +
           get_cur_path();
  }
  int reply(std::string event) {
    log.push_back(event);
    return answer ? answer(event) : 1;
  }
  bool go_on(std::string event) {
    log.push_back(event);
    return keep_going ? keep_going(event) : true;
  }
};

OProp tree() {
  OProp root;
  root["a"] = OProp(1);
  root["b"] = OProp(OPropstring(L"t"));
  return root;
}

using Log = std::vector<std::string>;

TEST(OPropVisitor, LeavesAreVisitedOnce) {
  for (const OProp& leaf : {OProp(), OProp(1.5), OProp(OProparray<double>{1, 2}),
                            OProp(OPropstring(L"s"))}) {
    Logger v;
    EXPECT_TRUE(v.run(leaf));
    ASSERT_EQ(v.log.size(), 2u);
    EXPECT_EQ(v.log[0].substr(0, 6), "visit ");
    EXPECT_EQ(v.log[1].substr(0, 5), "exit ");
    EXPECT_TRUE(v.stack.empty());
  }
}

TEST(OPropVisitor, StructureOrderAndPaths) {
  Logger v;
  EXPECT_TRUE(v.run(tree()));
  EXPECT_EQ(v.log, (Log{"visit struct@", "visit int32@a", "exit int32@a", "visit char@b",
                        "exit char@b", "exit struct@"}));
}

TEST(OPropVisitor, SkipStopAndInvalidResults) {
  OProp root;
  root["s.x"] = OProp(1);
  root["t"] = OProp(2);
  {
    Logger v;
    // Result 2 skips the children of s: s.x never shows up, but the exit of s still comes and the
    // walk goes on with t.
    v.answer = [](const std::string& e) { return e == "visit struct@s" ? 2 : 1; };
    EXPECT_TRUE(v.run(root));
    EXPECT_EQ(v.log, (Log{"visit struct@", "visit struct@s", "exit struct@s", "visit int32@t",
                          "exit int32@t", "exit struct@"}));
  }
  {
    Logger v;
    // Result 0 ends the walk at once, so the exit calls of t and of the root are left out.
    v.answer = [](const std::string& e) { return e == "visit int32@t" ? 0 : 1; };
    EXPECT_FALSE(v.run(root));
    EXPECT_EQ(v.log.back(), "visit int32@t");  // not even the root's exit
  }
  {
    Logger v;
    // False from an exit call also ends the walk: the exits of s and of the root do not follow.
    v.keep_going = [](const std::string& e) { return e != "exit int32@s.x"; };
    EXPECT_FALSE(v.run(root));
    EXPECT_EQ(v.log.back(), "exit int32@s.x");
    EXPECT_TRUE(v.stack.empty());  // a normal end leaves the stack empty
  }
  {
    Logger v;
    v.answer = [](const std::string&) { return 3; };
    try {
      v.run(root);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid return value from visit().");
    }
  }
}

TEST(OPropVisitor, StructArrays) {
  OProp root;
  // Element 1 is assigned before element 0 to show that the walk goes by index, not by order of
  // assignment.
  root["s(1).m"] = OProp(1);
  root["s(0).m"] = OProp(2);
  Logger v;
  // A 5 for one structure of the array skips its members; its own exit and that of the array still
  // follow.
  v.answer = [](const std::string& e) { return e == "visit struct@s(1)" ? 5 : 1; };
  EXPECT_TRUE(v.run(root));
  EXPECT_EQ(v.log, (Log{"visit struct@", "visit struct[]@s", "visit struct@s(0)",
                        "visit int32@s(0).m", "exit int32@s(0).m", "exit struct@s(0)",
                        "visit struct@s(1)", "exit struct@s(1)", "exit struct[]@s",
                        "exit struct@"}));

  // 2 x 2 structure array: element 3 is (1,1); a root struct array begins with its bracket.
  OProp grid;
  // The first index runs fastest, so (1,1) in two rows is element 1 + 1 * 2 = 3, the last one. Its
  // member's visit is fourth from the end, before the exits of the member, the structure and the
  // array.
  grid["(1,1).m"] = OProp(1);
  grid["(0,0).m"] = OProp(1);
  Logger g;
  g.run(grid);
  EXPECT_EQ(g.log[g.log.size() - 4], "visit int32@(1,1).m");
  OProp row;
  row["(2).m"] = OProp(1);
  Logger r;
  r.run(row);
  EXPECT_EQ(r.log[r.log.size() - 4], "visit int32@(2).m");
}

TEST(OPropVisitor, StringArrays) {
  OProp root;
  root["n"] = OProp(OProparray<OPropstring>{L"x", L"y", L"z"});
  Logger v;
  EXPECT_TRUE(v.run(root));
  EXPECT_EQ(v.log, (Log{"visit struct@", "visit char[]@n", "string 0 x@n", "string 1 y@n",
                        "string 2 z@n", "exit char[]@n", "exit struct@"}));
  // A completed walk resets the index, while the stopped one below leaves it at 1, the string
  // whose callback returned false.
  EXPECT_EQ(v.string_index, npos);

  Logger w;
  // rfind with position 0 matches at the start only, so this tests for the prefix "string 1".
  w.keep_going = [](const std::string& e) { return e.rfind("string 1", 0) != 0; };
  EXPECT_FALSE(w.run(root));
  EXPECT_EQ(w.string_index, 1u);
}

TEST(OPropVisitor, CellsAndCellArrays) {
  OProp root;
  // The content of a scalar cell has no name or index of its own, so its path segment is "item".
  root.set<OProp>()["m"] = OProp(1);  // a scalar cell holding a structure
  Logger v;
  v.run(root);
  EXPECT_EQ(v.log, (Log{"visit cell@", "visit struct@item", "visit int32@item.m",
                        "exit int32@item.m", "exit struct@item", "exit cell@"}));

  OProp cells;
  cells["c{1}"] = OProp(5);
  cells["c{0}"] = OProp(4);
  Logger c;
  c.run(cells);
  EXPECT_EQ(c.log, (Log{"visit struct@", "visit cell[]@c", "visit int32@c{0}",
                        "exit int32@c{0}", "visit int32@c{1}", "exit int32@c{1}",
                        "exit cell[]@c", "exit struct@"}));

  // Without stored dimensions a cell array is a row.
  OProp bare(OProparray<OProp>{OProp(1), OProp(2)});
  // The log holds the cell array, then visit and exit of {0}, which puts the visit of {1} at index
  // 3.
  Logger b;
  b.run(bare);
  EXPECT_EQ(b.log[3], "visit int32@{1}");
}

TEST(OPropVisitor, DefaultVisitorWalksEverythingAndPathsOfStacks) {
  OProp root;
  root["a.b(1).c{2}"] = OProp(1);
  OPropVisitor plain;
  EXPECT_TRUE(plain.run(root));
  EXPECT_TRUE(plain.stack.empty());

  std::vector<OPropVisitor::StackEntry> stack(3);
  stack[0].name = "a";
  stack[1].name = "b";
  stack[2].name = "c";
  // The number is how many entries from the bottom of the stack go into the path: 1 gives "a", 0
  // gives nothing.
  EXPECT_EQ(OPropVisitor::get_path(stack, 1), "a");
  EXPECT_EQ(OPropVisitor::get_path(stack, npos), "a.b.c");
  EXPECT_EQ(OPropVisitor::get_path(stack, 0), "");
  EXPECT_EQ(OPropVisitor::get_path_segment(stack[1], true), "b");
}

TEST(OPropVisitor, IsContainer) {
  OProp cell;
  // The kind decides, not the content: a cell holding an unset value and arrays without elements
  // still count as containers.
  cell.set<OProp>();
  EXPECT_TRUE(OPropVisitor::is_container(cell));
  EXPECT_TRUE(OPropVisitor::is_container(OProp(OPropstruct())));
  EXPECT_TRUE(OPropVisitor::is_container(OProp(OProparray<OProp>())));
  EXPECT_TRUE(OPropVisitor::is_container(OProp(OProparray<OPropstruct>())));
  EXPECT_TRUE(OPropVisitor::is_container(OProp(OProparray<OPropstring>())));
  EXPECT_FALSE(OPropVisitor::is_container(OProp()));
  EXPECT_FALSE(OPropVisitor::is_container(OProp(OPropstring())));
  EXPECT_FALSE(OPropVisitor::is_container(OProp(OProparray<int>())));
  EXPECT_FALSE(OPropVisitor::is_container(OProp(velk_EMPTY())));
}

}  // namespace

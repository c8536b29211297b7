/*
 * Feeds path strings to the property lookups and checks which node, element index, error text or
 * growth of the tree comes back. sample() builds the tree that many tests walk, taken fresh where
 * an earlier lookup could have changed it. The same path is often sent through several forms: getp
 * and operator[], which throw, getp with an error string, which reports through that string, and
 * velk_prop_getp_ex, which also gives an element index. The last bool of a lookup decides whether
 * it may create or grow nodes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VelkIo/props/oprop.hpp"

namespace {

using Dims = std::vector<std::size_t>;

// A tree with a struct member, a value array, a cell array and a struct array:
// { a: { b: 1 }, v: double[1x5] 0..4, c: {1x2 cells: empty, 7}, s: 1x2 struct {x} }
OProp sample() {
  OProp root;
  root["a.b"] = OProp(1);
  OProparray<double> v{0, 1, 2, 3, 4};
  root["v"] = OProp(std::move(v));
  OProparray<OProp> cells(2);
  cells[1] = OProp(7);
  root["c"] = OProp(std::move(cells));
  OProparray<OPropstruct> structs(2);
  structs[0].emplace_back("x", OProp(10));
  structs[1].emplace_back("x", OProp(11));
  root["s"] = OProp(std::move(structs));
  return root;
}

TEST(PropertyPath, ValidNames) {
  // A name starts with a letter or underscore; digits and hyphens are accepted only after that.
  for (const char* name : {"a", "_x", "a-1", "A_b-9", "_"})
    EXPECT_TRUE(velk_prop_is_valid_name(name)) << name;
  for (const char* name : {"", "1a", "a b", "-a", "a.b", "é", "a(1)"})
    EXPECT_FALSE(velk_prop_is_valid_name(name)) << name;
}

// Paths that address the same node of the sample tree.
TEST(PropertyPath, EquivalentSpellings) {
  // The first path of a group is the reference for the others. In the 1x2 arrays a lone index
  // means row 0 and that column, so c{1} and c{0,1} meet; an omitted index counts as 0 and a
  // trailing comma adds nothing.
  const struct {
    std::vector<std::string> paths;
  } groups[] = {
      {{"a.b", "a/b", "a.b.", "a/b/", "a.b/"}},
      {{"c{1}", "c{0,1}", "c/1", "c./1", "c{ 0, 1}", "c{1,}"}},
      {{"c{0}", "c{}", "c{,0}", "c/0"}},
      {{"s(1).x", "s/1/x", "s/1.x", "s(0,1).x", "s( 1).x"}},
  };
  for (const auto& g : groups) {
    OProp root = sample();
    const OProp* expected = root.getp(g.paths[0]);
    for (const auto& p : g.paths) EXPECT_EQ(root.getp(p), expected) << p;
  }
  OProp root = sample();
  EXPECT_EQ(root.getp(""), &root);
  // These values pin down the reference nodes: indexes start at 0, so s(1) is the second
  // structure, whose x is 11.
  EXPECT_EQ(root["s(1).x"].get<int>(), 11);
  EXPECT_EQ(root["c{1}"].get<int>(), 7);
}

TEST(PropertyPath, ValueArrayElements) {
  OProp root = sample();
  for (const char* path : {"v(3)", "v(0,3)", "v/3", "v( 0, 3)", "v(3,)"}) {
    std::string error;
    // An element of a double array is no property of its own, so the lookup returns the array with
    // the element's position. The lone index 3 is widened to row 0, column 3, hence {0, 3} for
    // each spelling.
    auto [prop, index] = velk_prop_getp_ex(&root, path, error, false);
    EXPECT_EQ(prop, root.getp("v")) << path;
    EXPECT_EQ(index, (Dims{0, 3})) << path;
    EXPECT_EQ(error, "");
  }
  std::string error;
  EXPECT_EQ(velk_prop_getp_ex(&root, "v()", error, false).second, (Dims{0, 0}));
  // getp has no way to hand back an index, so a path that is fine for velk_prop_getp_ex fails
  // here.
  EXPECT_EQ(root.getp("v(3)", error, false), nullptr);
  EXPECT_EQ(error, "Path ended at value array element.");
  EXPECT_THROW(root["v(3)"], std::runtime_error);
}

TEST(PropertyPath, Errors) {
  // Bounds messages count dimensions from 0: in s(5).x the lone index falls on dimension 1 of a
  // 1x2 array, so index 1 is reported with 5 >= 2. The largest index that parses is 2147483647;
  // 2147483648 is refused as a number, not as out of bounds.
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"a..b", "Path starts with empty segment."},
      {"a./b", "Path starts with empty segment."},
      {".a", "Path starts with empty segment."},
      {"/a", "Path starts with empty segment."},
      {"v(1 )", "Invalid character specified in index segment '(1 )'."},
      {"v(1 ,2)", "Invalid character specified in index segment '(1 ,2)'."},
      {"v(-1)", "Invalid character specified in index segment '(-1)'."},
      {"v/1a", "Invalid character specified in index segment '/1a'."},
      {"v(2147483648)", "Invalid index '2147483648' specified in segment '(2147483648)'."},
      {"v( 99999999999999999999999)",
       "Invalid index '99999999999999999999999' specified in segment '( 99999999999999999999999)'."},
      {"v(1", "Brackets not matched."},
      {"v(1.5)", "Brackets not matched."},
      {"c{1)", "Brackets not matched."},
      {"1a", "Path contains invalid struct member name '1a'."},
      {"a b", "Path contains invalid struct member name 'a b'."},
      {"s(1)(1)", "Encountered array index '(1)' instead of struct member name."},
      {"s(1)", "Path ends in struct array."},
      {"s/1", "Path ends in struct array."},
      {"s(5).x", "Index 1 out of bounds. (5 >= 2)"},
      {"nope", "Struct member 'nope' does not exist."},
      {"s(1).y", "Struct member 'y' does not exist."},
      {"a.b.c", "Expected a struct."},
      {"a{1}", "Not a cell array but encountered cell array index {...}."},
      {"a(1)", "Expected a value or struct array."},
      {"c(1)", "Expected a value or struct array."},
      {"v(1).x", "Additional path elements after ending in value array."},
      {"v(9)", "Index 1 out of bounds. (9 >= 5)"},
      {"v(0,0,1)", "Input rank '3' too high (> '2')."},
      {"c{0,0,0}", "Input rank '3' too high (> '2')."},
      {"a/1", "Expected an array as '/' is followed by a number."},
      {"c{0}.x", "Expected a struct."},
      {"c{0}/1", "Expected an array as '/' is followed by a number."},
      {"v(1)", "Path ended at value array element."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OProp root = sample();
    try {
      root.getp(c.path, false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid property path '") + c.path + "': " + c.message);
    }
    // The error-text form gives the bare message (the struct-array index failure is
    // raised instead).
    std::string error = "untouched";
    if (std::string(c.path) == "s(5).x") {
      EXPECT_THROW(root.getp(c.path, error, false), std::runtime_error);
    } else {
      EXPECT_EQ(root.getp(c.path, error, false), nullptr);
      // The starting text must be gone, so a lookup that failed without setting the message would
      // be noticed.
      EXPECT_EQ(error, c.message);
    }
  }
}

TEST(PropertyPath, MessagesShowControlBytesEscaped) {
  OProp root = sample();
  const struct {
    // std::string is used because one path contains a NUL byte: its explicit length of 4 keeps it,
    // whereas a C string would end there and read as a.b, which exists in the tree.
    std::string path, shown, message;
  } cases[] = {
      {"a\nb", "a\\nb", "Path contains invalid struct member name 'a\\nb'."},
      {"v(1\x1B)", "v(1\\x1B)", "Invalid character specified in index segment '(1\\x1B)'."},
      {std::string("a.b\0", 4), "a.b\\0", "Path contains invalid struct member name 'b\\0'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string error;
    EXPECT_EQ(root.getp(c.path, error, false), nullptr);
    EXPECT_EQ(error, c.message);
    try {
      root.getp(c.path, false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid property path '" + c.shown + "': " + c.message);
    }
  }
}

TEST(PropertyPath, StructForms) {
  OPropstruct s;
  s.emplace_back("a", OProp(1));
  EXPECT_EQ(s["a"].get<int>(), 1);
  try {
    // A property can return itself for an empty path, but a bare struct is not a property, so
    // there is nothing to point to.
    s.getp("");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid property path '': Path unexpectedly empty.");
  }
  std::string error;
  EXPECT_EQ(s.getp("(1)", error, false), nullptr);
  EXPECT_EQ(error, "Encountered array index '(1)' instead of struct member name.");
  const OPropstruct& cs = s;
  EXPECT_THROW(cs["b"], std::runtime_error);
  EXPECT_EQ(s.size(), 1u);
  s["b.c(1).d"] = OProp(2.0);  // creates b, a struct array c of 1x2 and its member
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s["b"]["c"].get_arr(true)->get_size(false), (Dims{1, 2}));
}

TEST(PropertyPath, CreatingLookups) {
  OProp p;
  // Index 2 in an array that does not exist yet makes it 1x3. Only the addressed structure
  // receives a member, so structure 0 is empty.
  p["s(2).a"] = 5;  // plain values convert
  const auto& structs = p["s"].get<OProparray<OPropstruct>>();
  EXPECT_EQ(structs.get_size(false), (Dims{1, 3}));
  EXPECT_TRUE(structs[0].empty());
  EXPECT_EQ(structs[2].find("a")->second.get<int>(), 5);

  OProp q;
  std::string error;
  EXPECT_EQ(q.getp("s(2).a", error, false), nullptr);
  EXPECT_EQ(error, "Expected a struct.");

  OProp c;
  c["c{1}.x"] = OProp(1);
  const auto& cells = c["c"].get<OProparray<OProp>>();
  EXPECT_EQ(cells.get_size(false), (Dims{1, 2}));
  EXPECT_EQ(cells[1].get_id(), 0x8000);

  OProp m;
  m["m{1,2}"] = OProp(3);
  EXPECT_EQ(m["m"].get_arr(true)->get_size(false), (Dims{2, 3}));

  // A creating lookup that ends in a value array grows it, and still fails.
  OProp v = sample();
  EXPECT_THROW(v.getp("v(7)", true), std::runtime_error);
  EXPECT_EQ(v["v"].get_arr(true)->size(), 8u);
  // Where getp throws, this form succeeds after the same kind of growth, since it can return the
  // array together with the index; index 9 makes ten elements.
  auto [prop, index] = velk_prop_getp_ex(&v, "v(9)", error, true);
  EXPECT_EQ(prop, v.getp("v"));
  EXPECT_EQ(index, (Dims{0, 9}));
  EXPECT_EQ(v["v"].get_arr(true)->size(), 10u);

  // Slash steps grow existing arrays but never create containers.
  OProp e;
  EXPECT_EQ(e.getp("a/1", error, true), nullptr);
  EXPECT_EQ(error, "Path leads to empty entry but array type to create is unknown in '/' notation.");
  OProp t = sample();
  OProp* grown = t.getp("c/3", error, true);
  EXPECT_EQ(grown, &t["c"].get<OProparray<OProp>>()[3]);

  // A failed walk keeps what it made before the failing step.
  OProp f;
  // x.y(1) makes a struct array of two; the second index then stands where a member name is due
  // and throws.
  EXPECT_THROW(f["x.y(1)(2)"], std::runtime_error);
  EXPECT_EQ(f["x.y"].get_arr(true)->size(), 2u);
}

TEST(PropertyPath, LookupsDetachWhatTheyStepInto) {
  OProp root = sample();
  OProp copy = root;
  // Copies share content until one is detached; without this starting point the inequality below
  // would prove nothing.
  ASSERT_EQ(root.content(), copy.content());
  (void)std::as_const(copy).getp("a.b");  // even a const, non-creating lookup
  EXPECT_NE(root.content(), copy.content());

  // A value array is detached only when the lookup may grow it.
  OProp v(OProparray<int>{1, 2});
  OProp w = v;
  std::string error;
  velk_prop_getp_ex(&w, "(1)", error, false);
  EXPECT_EQ(v.content(), w.content());
  // Growing needs a private copy first: w becomes four elements long while v keeps its two.
  velk_prop_getp_ex(&w, "(3)", error, true);
  EXPECT_NE(v.content(), w.content());
  EXPECT_EQ(v.get_arr(true)->size(), 2u);
  EXPECT_EQ(w.get_arr(true)->size(), 4u);
}

TEST(PropertyPath, HugeIndexesAreRefusedWithoutOverrun) {
  OProp p;
  try {
    // Index 2147483647 needs 2^31 entries in its dimension, and three such dimensions give 2^93
    // elements, beyond what a 64-bit size can count. The product must be refused and not wrap to a
    // small number.
    p["v(2147483647,2147483647,2147483647).x"];
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid property path 'v(2147483647,2147483647,2147483647).x': Invalid size "
                 "vector in property array.");
  }
  std::string error;
  EXPECT_EQ(p.getp("c{2147483647,2147483647,2147483647}", error, true), nullptr);
  EXPECT_EQ(error, "Invalid size vector in property array.");
  try {
    p["c{2147483647,2147483647,2147483647}"];
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid property path 'c{2147483647,2147483647,2147483647}': Invalid size "
                 "vector in property array.");
  }
  // Too many elements for the vector: a length error, caught into the path error.
  EXPECT_THROW(p["w(2147483647,2147483647).x"], std::runtime_error);
  ASSERT_EQ(p.get_id(), 0x8000);
  EXPECT_EQ(p["v"].get_arr(true)->size(), 0u);
  EXPECT_EQ(p["w"].get_arr(true)->size(), 0u);
}

TEST(PropertyPath, CreatingLookupsGrowArraysToAtMostTheIndexLimit) {
  // Each index is below 2^31, but together they would ask for billions of elements.
  const std::string limit = "Array would grow beyond 2147483647 elements.";
  // Sizes are index plus one: 46341 x 46341 = 2147488281, 1 x 2147483648, and 3 x 1073741824 =
  // 3221225472. Each exceeds the limit of 2147483647 elements, the second by just one.
  for (const char* path : {"a{46340,46340}", "s(46340,46340).x", "v(0,2147483647)",
                           "c{2,1073741823}"}) {
    SCOPED_TRACE(path);
    OProp root;
    root["v"] = OProp(OProparray<double>{0, 1, 2});
    try {
      root[path];
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid property path '") + path + "': " + limit);
    }
    EXPECT_EQ(root["v"].get_arr(true)->size(), 3u);
    EXPECT_FALSE(velk_prop_is_valid_path(path));
  }
  std::string error;
  OProp root;
  EXPECT_EQ(velk_prop_getp_ex(&root, "c{46340,46340}", error, true).first, nullptr);
  EXPECT_EQ(error, limit);
  // A non-empty array grows in its last dimension only: 2 x 1073741823 is one element too
  // many, 2 x 1073741822 would fit.
  OProp cells;
  cells["c{1,0}"];
  // Column index 1073741823 needs 1073741824 columns, and two rows of that make 2147483648.
  EXPECT_EQ(cells.getp("c{1,1073741823}", error, true), nullptr);
  EXPECT_EQ(error, limit);
}

TEST(PropertyPath, IsValidPath) {
  // With no tree to consult, a path passes if it could end at a property: {1} ends at a cell,
  // while (1) ends at an array element. A slash with a number fails because the array type is
  // unknown.
  const struct {
    const char* path;
    bool valid;
  } cases[] = {
      {"", true},
      {"a(1).b", true},
      {"{1}", true},
      {"a.b.c", true},
      {"a{1}{2}.x", true},
      {"a{1}/1", false},
      {"(1)", false},
      {"a/1", false},
      {"a(1)(2)", false},
      {"a(1)", false},
      {"a..b", false},
      {"1a", false},
      {"a(2147483648).b", false},
      {"a(2147483647,2147483647,2147483647).b", false},
      {"c{2147483647,2147483647,2147483647}", false},
      {"a(2147483647,2147483647).b", false},  // more structures than a vector can hold
      {"a(1000000,1000).b", true},            // decided without building a billion elements
      {"a{46340,46339}", true},               // 2147441940 cells: under the limit
      {"a{100000,100000}", false},            // ten billion cells
      {"a{2147483646}", true},                // 2147483647 cells: the limit itself
      {"a{2147483647}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk_prop_is_valid_path(c.path), c.valid) << c.path;
}

TEST(PropertyPath, NullPropertyLeavesErrorAlone) {
  std::string error = "keep";
  // A null property gives a null result with an empty index, so callers must test the pointer; the
  // error text says nothing about this case.
  auto [prop, index] = velk_prop_getp_ex(nullptr, "a", error, true);
  EXPECT_EQ(prop, nullptr);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(error, "keep");
}

TEST(PropertyPath, VeryLongPathsDoNotRecurse) {
  std::string path = "a";
  // The path has 20001 segments; a walk that called itself for each one could exhaust the stack.
  for (int i = 0; i < 20000; ++i) path += ".a";
  EXPECT_TRUE(velk_prop_is_valid_path(path));
  std::string error;
  OProp p(OPropstruct{});
  EXPECT_EQ(p.getp(path, error, false), nullptr);
  EXPECT_EQ(error, "Struct member 'a' does not exist.");
}

}  // namespace

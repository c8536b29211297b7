/*
 * Tests typed documents, which are views of one place in a shared JSON tree. A document is made
 * from a parent and a member name; set checks the value against the document's type and options
 * before writing it to the tree, value reads it back or gives the default, and reset removes it.
 * The tests compare the tree itself as well as the document, which shows that refused values and
 * mere reads leave no trace. A table of texts for a small enumeration serves the tests of
 * enumerated strings and defaults.
 */
#include "VelkIo/json/document.hpp"

#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace test_enums {
// The last enumerator has no text in the table below; the test of a default without text relies on
// that.
enum class Shape { circle, square, triangle, hexagon, missing };
}
using test_enums::Shape;

// This specialization has to come before the first document that uses the enumeration, or the
// compiler would already have instantiated the general template.
template <>
struct JSON::String_Cast<Shape, 0> : JSON::Enum_Strings<Shape> {
  static const Table& map() {
    static const Table table{{Shape::circle, "Circle"},
                             {Shape::square, "Square"},
                             {Shape::triangle, "Triangle"},
                             {Shape::hexagon, "Hexagon"}};
    return table;
  }
};

namespace {

using JSON::Array;
using JSON::Document;
using JSON::Number;
using JSON::Object;
using JSON::Value;

// Counts the calls a document makes to its virtual signal, and inherits the constructors so that
// it can stand in for the document.
template <class D>
struct Signalling : D {
  using D::D;
  void signal() override { ++signals; }
  int signals = 0;
};

// One fixture tree; each case checks whether a document of its type takes a value.
class DocumentTest : public ::testing::Test {
 protected:
  // The tree must be declared before the proxy, as members are initialised in order of declaration
  // and the proxy is made from it.
  Value tree = Object();
  JSON::Proxy root{tree};

  template <class D>
  void expect_accepts(const Value& v, bool accepted) {
    SCOPED_TRACE(testing::Message() << "value index " << v.index());
    D doc(root, "member");
    if (accepted) {
      EXPECT_NO_THROW(doc.set(v));
      EXPECT_EQ(*doc.value(), v);
      // Removes the member again, so that a later refusal in the same test can expect an empty
      // tree.
      doc.reset();
    } else {
      try {
        doc.set(v);
        // This records the failure without leaving the function, so the tree is still compared
        // below.
        ADD_FAILURE() << "accepted";
      } catch (const std::bad_variant_access& e) {
        EXPECT_STREQ(e.what(), "bad variant access");
      }
      // The check runs before the path is made.
      EXPECT_EQ(tree, Value(Object()));
    }
  }
};

// Unsigned, because 2^63 does not fit in a long long.
constexpr unsigned long long two63 = 1ull << 63;
constexpr long long two53 = 1ll << 53;

// A double is accepted if it is whole and in range. 9223372036854774784 is 2^63 - 1024, the
// largest double below the limit; 0x1p63 is the next one and is refused.
TEST_F(DocumentTest, LongLong) {
  using D = Document<long long>;
  const struct {
    Value v;
    bool ok;
  } cases[] = {
      {Value(3.0), true},
      {Value(3), true},
      {Value(std::numeric_limits<long long>::min()), true},
      {Value(two63 - 1), true},
      {Value(two63), false},
      {Value(3.5), false},
      {Value(-0x1p63), true},
      {Value(9223372036854774784.0), true},
      {Value(0x1p63), false},
      {Value(Number(std::numeric_limits<double>::infinity())), false},
      {Value(Number(std::numeric_limits<double>::quiet_NaN())), false},
      {Value("3"), false},
      {Value(true), false},
      {Value(), false},
  };
  for (const auto& c : cases) expect_accepts<D>(c.v, c.ok);
}

// Integers must be exact as doubles: 2^53 + 1 is refused, but -(2^53 + 2) is even and passes. The
// names of the special values are case sensitive.
TEST_F(DocumentTest, Double) {
  using D = Document<double>;
  const struct {
    Value v;
    bool ok;
  } cases[] = {
      {Value(0.1), true},
      {Value(two53), true},
      {Value(two53 + 1), false},
      {Value(-two53 - 2), true},
      {Value(std::numeric_limits<long long>::min()), true},
      {Value(std::numeric_limits<unsigned long long>::max() - 2047), true},
      {Value(std::numeric_limits<unsigned long long>::max()), false},
      {Value("NaN"), true},
      {Value("Infinity"), true},
      {Value("-Infinity"), true},
      {Value("nan"), false},
      {Value("1.5"), false},
      {Value(false), false},
      {Value(Array()), false},
  };
  for (const auto& c : cases) expect_accepts<D>(c.v, c.ok);
}

TEST_F(DocumentTest, Alternatives) {
  expect_accepts<Document<JSON::Boolean>>(Value(true), true);
  expect_accepts<Document<JSON::Boolean>>(Value(1), false);
  expect_accepts<Document<Number>>(Value(1), true);
  expect_accepts<Document<Number>>(Value(true), false);
  // Unlike Document<double>, a document of Number does not take the special values as text.
  expect_accepts<Document<Number>>(Value("NaN"), false);
  expect_accepts<Document<std::string>>(Value("x"), true);
  expect_accepts<Document<std::string>>(Value(), false);
  expect_accepts<Document<Object>>(Value(Object()), true);
  expect_accepts<Document<Object>>(Value(Array()), false);
  // Lists: neither the item type nor the count is checked here.
  using Items = Document<Array, JSON::Item<Value>, JSON::Max_Items<1>>;
  expect_accepts<Items>(Value(Array{Value(1), Value("two")}), true);
  expect_accepts<Items>(Value(Object()), false);
}

TEST_F(DocumentTest, Enumerations) {
  using Any = Document<std::string, JSON::Enum<Shape>>;
  expect_accepts<Any>(Value("Square"), true);
  // Enum alone does not restrict the text; the range and the list below do.
  expect_accepts<Any>(Value("not a shape"), true);
  expect_accepts<Any>(Value(2), false);

  using Range = Document<std::string, JSON::Enum_Range<Shape, Shape::square, Shape::triangle>>;
  // The range follows the order of the enumerators and includes both ends, so circle before it and
  // hexagon after it are refused. The text must match in case.
  expect_accepts<Range>(Value("Square"), true);
  expect_accepts<Range>(Value("Triangle"), true);
  expect_accepts<Range>(Value("Circle"), false);
  expect_accepts<Range>(Value("Hexagon"), false);
  expect_accepts<Range>(Value("square"), false);
  expect_accepts<Range>(Value(1), false);

  using Values = Document<std::string, JSON::Enum_Values<Shape, Shape::circle, Shape::hexagon>>;
  expect_accepts<Values>(Value("Circle"), true);
  expect_accepts<Values>(Value("Hexagon"), true);
  // Square lies between the two listed enumerators, which shows that this is a list and not a
  // range.
  expect_accepts<Values>(Value("Square"), false);
  expect_accepts<Values>(Value(""), false);
}

TEST_F(DocumentTest, Defaults) {
  Document<long long, JSON::Default<-1>> count(root, "count");
  EXPECT_TRUE(count.has_value());
  EXPECT_TRUE(static_cast<bool>(count));
  EXPECT_EQ(*count.value(), Value(-1));
  // Checks which alternative of Number holds the default, not just its value.
  EXPECT_EQ(std::get<Number>(*count.value()).index(), 1u);
  const Value fallback(7);
  // The default counts as a value, so the fallback is not used.
  EXPECT_EQ(count.value_or(fallback), Value(-1));
  EXPECT_EQ(tree, Value(Object()));  // reading the default writes nothing

  count.set(Value(4));
  EXPECT_EQ(tree.get<int>("count"), 4);
  EXPECT_EQ(*count.value(), Value(4));
  count.reset();
  EXPECT_EQ(*count.value(), Value(-1));
  EXPECT_EQ(tree, Value(Object()));

  Document<JSON::Boolean, JSON::Default<false>> flag(root, "flag");
  EXPECT_EQ(*flag.value(), Value(false));
  Document<Number, JSON::Default<1>> one(root, "one");
  EXPECT_EQ(*one.value(), Value(1));

  Document<std::string, JSON::Enum<Shape>, JSON::Default<Shape::triangle>> shape(root, "shape",
                                                                                  nullptr);
  // An enumerator given as default is turned into its text by the table.
  EXPECT_EQ(*shape.value(), Value("Triangle"));
  shape.set(Value("Circle"));
  EXPECT_EQ(tree.get<std::string>("shape"), "Circle");

  using Broken = Document<std::string, JSON::Enum<Shape>, JSON::Default<Shape::missing>>;
  try {
    // The text of the default is looked up on construction, so the error appears here and not at
    // the first read.
    Broken broken(root, "broken");
    ADD_FAILURE() << "made a default from an enumerator without text";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST_F(DocumentTest, ChangesAreSignalled) {
  Signalling<Document<std::string>> name(root, "name");
  name.set(Value("a"));
  name.set(Value("a"));
  name.set(Value("b"), true);
  EXPECT_THROW(name.set(Value(1)), std::bad_variant_access);
  // Only the first set counts: the second changes nothing, the third is kept silent by its second
  // argument, and the fourth is refused.
  EXPECT_EQ(name.signals, 1);
  name.reset();
  EXPECT_EQ(name.signals, 2);
}

TEST_F(DocumentTest, AssignmentDoesNotApplyTheLeftSidesChecks) {
  Document<long long> number(root, "number");
  Document<std::string> text(root, "text");
  text.set(Value("words"));
  // Passing the same text to number.set would throw; assignment copies it into the member
  // unchecked.
  number = text;
  EXPECT_EQ(tree.get<std::string>("number"), "words");
}

TEST_F(DocumentTest, NestedDocumentsAndRoots) {
  Document<Object> top(std::move(tree));
  Document<Object> child(top, "child");
  Document<Array, JSON::Item<Value>> list(child, "list");
  // Without an index the element is appended to the list, which is why it is found at index 0
  // below.
  Document<double> element(list, std::nullopt);
  // This one call also creates the missing parents, the object "child" and its array "list".
  element.set(Value(0.5));
  EXPECT_EQ(top.value()->get<double>("child", "list", 0), 0.5);
  EXPECT_THROW(top.set(Value(1)), std::bad_variant_access);
}

// An input iterator whose first element cannot be read.
struct Failing_Iterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = const Value&;
  const Value& operator*() const { throw std::runtime_error("unreadable"); }
  Failing_Iterator& operator++() { return *this; }
  Failing_Iterator operator++(int) { return *this; }
  // Unequal even to itself, so the range does not look empty and its first element gets read.
  bool operator==(const Failing_Iterator&) const { return false; }
};

TEST_F(DocumentTest, ValueWithoutAlternativeIsRefused) {
  Value broken(Array{Value(1)});
  try {
    // The old alternative is destroyed before the new array is built, so the exception leaves the
    // variant holding nothing.
    broken.emplace<Array>(Failing_Iterator{}, Failing_Iterator{});
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(broken.valueless_by_exception());
  Document<std::string> doc(root, "member");
  try {
    doc.set(broken);
    ADD_FAILURE() << "accepted";
  } catch (const std::bad_variant_access& e) {
    // The text differs from that of an ordinary refusal because std::visit throws before any
    // alternative can be checked.
    EXPECT_STREQ(e.what(), "std::visit: variant is valueless");
  }
}

}  // namespace

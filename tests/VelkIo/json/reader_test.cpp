/*
 * Exercises the incremental JSON reader, which takes text in pieces of any size, keeps its state
 * between calls and hands back each value as it completes. The helpers feed one reader piece by
 * piece and compare results by number kind as well as by value, so the tests can demand the same
 * outcome wherever a text is cut. Further tests cover error messages and the position where they
 * arise, streams and files, the nesting limit, the count of pending memory, reset, and the round
 * trip through the writer. A number at the top level completes only when something after it
 * arrives, which shapes many of the checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using JSON::Array;
using JSON::Number;
using JSON::Object;
using JSON::Reader;
using JSON::Value;

// Turns the outcome of a parse into text for the tables of messages. A text that parses gives "(no
// error)", so an unexpected success shows up as a plain mismatch.
std::string error_of(std::string_view text) {
  try {
    JSON::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Reads every value of `text`, fed in pieces that end at the given offsets.
std::vector<Value> read_all(std::string_view text, const std::vector<std::size_t>& cuts = {}) {
  // One reader serves all pieces; a value begun in one piece is finished in a later one from the
  // state kept here.
  Reader reader;
  std::vector<Value> values;
  std::size_t start = 0;
  auto feed = [&](std::size_t stop) {
    const char* p = text.data() + start;
    const char* end = text.data() + stop;
    // read() moves p forward and returns at a completed value or at the end of the piece, so one
    // piece may yield several values. The character that ends a number is not consumed and is met
    // again on the next turn.
    while (p != end)
      if (auto v = reader.read(p, end)) values.push_back(std::move(*v));
    start = stop;
  };
  // The offsets must ascend and stay within the text, since each piece starts where the last one
  // stopped. An offset of 0 makes an empty piece, for which the loop in feed does not run.
  for (std::size_t cut : cuts) feed(cut);
  feed(text.size());
  // A number at the very end is still open, because another digit could follow. This extra space
  // closes it: "12" yields its value only here. An unfinished list or string stays unfinished and
  // is simply absent from the result.
  const char space = ' ';
  const char* p = &space;
  if (auto v = reader.read(p, p + 1)) values.push_back(std::move(*v));
  return values;
}

// Same alternatives and contents, and the same Number kinds throughout.
bool identical(const Value& a, const Value& b) {
  // Equality comes first because the walks below rely on it: equal lists have equal lengths, so
  // the second iterator cannot run past its end. It is not enough alone, since 1 and 1.0 compare
  // equal.
  if (!(a == b)) return false;
  if (auto* n = std::get_if<Number>(&a)) return n->index() == std::get<Number>(b).index();
  if (auto* list = std::get_if<Array>(&a)) {
    auto it = std::get<Array>(b).begin();
    for (const auto& item : *list)
      if (!identical(item, *it++)) return false;
  }
  if (auto* map = std::get_if<Object>(&a)) {
    // The keys were already compared by ==, so only the members' values are visited, both maps
    // being walked in step.
    auto it = std::get<Object>(b).begin();
    for (const auto& [key, item] : *map)
      if (!identical(item, (it++)->second)) return false;
  }
  return true;
}

// An integer without a minus sign reads as unsigned, one with it as signed, and a point or
// exponent makes a double, so "-0" is a signed zero and "2.0" stays a double. The reader also
// takes comments, leading zeros, "1.", "-.5" and raw control bytes in strings. A repeated key
// keeps the last value.
TEST(Reader, WorkedExamples) {
  const double inf = std::numeric_limits<double>::infinity();
  (void)inf;
  struct Case {
    std::string text;
    Value expected;
  } cases[] = {
      {"[]", Array{}},
      {" [ ] ", Array{}},
      {"[/* nothing */]", Array{}},
      {"{}", Object{}},
      {"{ /* c */ }", Object{}},
      {"[1/*c*/,2]", Array{1ULL, 2ULL}},
      {"[1 , 2\n,\t3]", Array{1ULL, 2ULL, 3ULL}},
      {"0", Number(0ULL)},
      {"42", Number(42ULL)},
      {"007", Number(7ULL)},
      {"-0", Number(0LL)},
      {"-42", Number(-42LL)},
      {"2.0", Number(2.0)},
      {"1e3", Number(1000.0)},
      {"-1.5E-2", Number(-0.015)},
      {"1.", Number(1.0)},
      {"-.5", Number(-0.5)},
      {"1E+2", Number(100.0)},
      {"18446744073709551615", Number(18446744073709551615ULL)},
      {"-9223372036854775808", Number(std::numeric_limits<long long>::min())},
      // Integers beyond 64 bits read as doubles.
      {"18446744073709551616", Number(18446744073709551616.0)},
      {"-9223372036854775809", Number(-9223372036854775809.0)},
      {"123456789012345678901234567890", Number(1.2345678901234568e29)},
      {"1e-400", Number(0.0)},
      {"5e-324", Number(std::numeric_limits<double>::denorm_min())},
      {"1.7976931348623157e308", Number(std::numeric_limits<double>::max())},
      {"true", JSON::Boolean(true)},
      {"false", JSON::Boolean(false)},
      {"null", Value()},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"raw\nline\ttab\x01\xff\"", "raw\nline\ttab\x01\xff"},
      {R"({"a":1,"a":[2]})", Object{{"a", Array{2ULL}}}},
      {R"({"b":1,"a":2,"c":{"x":null}})", Object{{"a", 2ULL}, {"b", 1ULL}, {"c", Object{{"x", nullptr}}}}},
      {R"({"k\u00e9y":true})", Object{{"k\xc3\xa9y", true}}},
      {"// line\r comment\n 5 ", Number(5ULL)},
      {"/* a **/ 6", Number(6ULL)},
      {"/***/7", Number(7ULL)},
      {"\v\f 8", Number(8ULL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value value = JSON::parse(c.text);
    // The plain == would let a wrong number kind pass, so the stricter helper decides; the dump
    // shows what was read.
    EXPECT_TRUE(identical(value, c.expected)) << JSON::dump(value);
  }
  // A value too small for a double becomes zero but keeps its sign, which neither == nor the kind
  // comparison can see.
  EXPECT_TRUE(std::signbit(std::get<0>(std::get<Number>(JSON::parse("-1e-400")))));
}

// The end of the text acts like a space: "fals" is reported as an unexpected ' '. If the value is
// still open after that, as in "[1", the message is the one for an incomplete read. A number is
// quoted whole, because it is judged only once it has ended. Overflow such as 1e999 is an error,
// whereas underflow reads as zero.
TEST(Reader, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"[1,]", "Unexpected ']' character in value."},
      {"[,1]", "Unexpected ',' character in value."},
      {R"({"a":1,})", "Unexpected '}' character in object (missing '\"key\"' or '}')."},
      {R"({,})", "Unexpected ',' character in object (missing '\"key\"' or '}')."},
      {R"({"a" 1})", "Unexpected '1' character in object (missing ':')."},
      {R"({"a":])", "Unexpected ']' character in value."},
      {"[1 2]", "Unexpected '2' character in array (missing ',' or ']')."},
      {"[1}", "Unexpected '}' character in array (missing ',' or ']')."},
      {R"({"a":1 "b":2})", "Unexpected '\"' character in object (missing ',' or '}')."},
      {"trUe", "Unexpected 'U' character in 'true' value."},
      {"fals", "Unexpected ' ' character in 'false' value."},
      {"nulL", "Unexpected 'L' character in 'null' value."},
      {"tru", "Unexpected ' ' character in 'true' value."},
      {"NaN", "Unexpected 'N' character in value."},
      {"Infinity", "Unexpected 'I' character in value."},
      {"-Infinity", "Unexpected '-' string in number value."},
      {"+1", "Unexpected '+' character in value."},
      {".5", "Unexpected '.' character in value."},
      {"1.2.3", "Unexpected '1.2.3' string in number value."},
      {"-", "Unexpected '-' string in number value."},
      {"1-2", "Unexpected '1-2' string in number value."},
      {"1e", "Unexpected '1e' string in number value."},
      {"--1", "Unexpected '--1' string in number value."},
      {"[1e999]", "Unexpected '1e999' string in number value."},
      {"-1e400", "Unexpected '-1e400' string in number value."},
      {R"("\q")", "Unexpected '\\q' string in string value."},
      {R"("\u12g4")", "Unexpected '\\u12g4' string in string value."},
      {R"("\ud83dx12345")", "Unexpected 'x' character in unicode surrogate pair continuation."},
      {R"("\ud83d\u0041")", "Unexpected '\\' character in unicode surrogate pair."},
      {R"("\ud83d\uZZZZ")", "Unexpected '\\uZZZZ' string in string value."},
      // A low surrogate without a high one before it has no code point: it is refused
      // rather than stored as bytes that are no UTF-8.
      {R"("\udc00")", "Unexpected '\\udc00' string in unicode surrogate pair."},
      {R"(["a\uDFFFb"])", "Unexpected '\\uDFFF' string in unicode surrogate pair."},
      {R"({"\udc00\ud83d":1})", "Unexpected '\\udc00' string in unicode surrogate pair."},
      // Control bytes from the input are shown as escapes, printable text as it is.
      {"\x1B[2J", "Unexpected '\\x1B' character in value."},
      {"[1\x7F]", "Unexpected '\\x7F' character in array (missing ',' or ']')."},
      {"\"\\\n\"", "Unexpected '\\\\n' string in string value."},
      {"\"\\u0\r\n1\"", "Unexpected '\\u0\\r\\n1' string in string value."},
      {"/x", "Unexpected 'x' character in comment (missing '/' or '*')."},
      {"/", "Unexpected ' ' character in comment (missing '/' or '*')."},
      {"}", "Unexpected '}' character in value."},
      {":", "Unexpected ':' character in value."},
      {"\xc3", "Unexpected '\\xC3' character in value."},  // a byte that is not UTF-8 is escaped
      {"", "Incomplete Json::Value read."},
      {"  // only a comment", "Incomplete Json::Value read."},
      {"/* open", "Incomplete Json::Value read."},
      {"\"open", "Incomplete Json::Value read."},
      {"[1", "Incomplete Json::Value read."},
      {R"({"a")", "Incomplete Json::Value read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
  // error_of keeps only the message, so the exception type needs a check of its own.
  EXPECT_THROW(JSON::parse("[1,]"), Reader::Unexpected);
  // A NUL byte is shown as an escape too, so the message does not end at it.
  try {
    // The length is given explicitly because a string built from a literal would stop at the NUL
    // and be empty.
    JSON::parse(std::string(1, '\0'));
    ADD_FAILURE() << "no error";
  } catch (const Reader::Unexpected& e) {
    EXPECT_STREQ(e.what(), "Unexpected '\\0' character in value.");
  }
}

TEST(Reader, PiecesAndSuccessiveValues) {
  Reader reader;
  std::string text = "123";
  const char* p = text.data();
  // All three digits are consumed without a result: the next piece might bring a fourth.
  EXPECT_FALSE(reader.read(p, text.data() + text.size()));
  EXPECT_EQ(p, text.data() + text.size());
  const std::string space = " x";
  p = space.data();
  auto value = reader.read(p, space.data() + space.size());
  ASSERT_TRUE(value);
  EXPECT_TRUE(identical(*value, Number(123ULL)));
  EXPECT_EQ(p, space.data());  // the space that ended the number is read again

  text = R"({"a":1}{"b":2})";
  p = text.data();
  const char* end = text.data() + text.size();
  Reader two;
  auto first = two.read(p, end);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Value(Object{{"a", 1}}));
  // The first object is 7 characters long, and p stops right behind it. A closing brace is
  // consumed, unlike the character that ends a number.
  EXPECT_EQ(p, text.data() + 7);
  auto second = two.read(p, end);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Value(Object{{"b", 2}}));
  EXPECT_EQ(p, end);

  struct Case {
    const char* text;
    std::vector<Value> values;
  } cases[] = {
      {"{}{}", {Object{}, Object{}}},
      {"[1][2]", {Array{1}, Array{2}}},
      {"truefalse", {true, false}},
      {"1 2", {1, 2}},
      {"12", {12}},
      {"\"a\"\"b\"null", {"a", "b", nullptr}},
      {"1/**/2", {1, 2}},
      {" 1\n[2]//x\n\"3\" ", {1, Array{2}, "3"}},
  };
  // Successive values need no separator when their own characters end them, as in "truefalse". Two
  // numbers do need one, and a comment between them is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_all(c.text), c.values);
  }

  Reader stray;
  const std::string one_two = "1,2";
  p = one_two.data();
  end = p + one_two.size();
  // The comma ends the 1 but is not consumed. With no list open, the next read meets it where a
  // value should begin and refuses it.
  EXPECT_EQ(stray.read(p, end), Value(1));
  try {
    stray.read(p, end);
    ADD_FAILURE() << "no error";
  } catch (const Reader::Unexpected& e) {
    EXPECT_STREQ(e.what(), "Unexpected ',' character in value.");
  }
}

TEST(Reader, ErrorsArriveWithTheCharacterThatMakesThem) {
  // After a high surrogate only a backslash and u may follow: any other character is
  // refused as it arrives, not after five more, so a message that ends there is refused
  // instead of waiting for input that cannot mend it.
  const struct {
    std::string text;
    std::size_t at;  // the offset of the offending character
    const char* message;
  } cases[] = {
      {R"({"k":["\ud800"]})", 13,
       "Unexpected '\"' character in unicode surrogate pair continuation."},
      {R"("\ud83dx)", 7, "Unexpected 'x' character in unicode surrogate pair continuation."},
      {R"("\ud83d\x)", 8, "Unexpected '\\' character in unicode surrogate pair continuation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader;
    const char* p = c.text.data();
    try {
      reader.read(p, c.text.data() + c.text.size());
      ADD_FAILURE() << "no error";
    } catch (const Reader::Unexpected& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The offending character counts as consumed, so p is one past it: offset 13 in the first case
    // leaves p at 14. More text follows there, which proves that the reader did not run on to the
    // end of the piece.
    EXPECT_EQ(p, c.text.data() + c.at + 1);
  }

  // A number that does not convert raises at the character after it.
  Reader numbers;
  const std::string text = "[1.2.3";
  const char* p = text.data();
  // The second point raises nothing yet. The characters are only collected, and the conversion
  // waits for the end of the number.
  EXPECT_FALSE(numbers.read(p, text.data() + text.size()));
  const std::string close = "]";
  p = close.data();
  // The bracket in the next piece ends the number, so the error arises here although the faulty
  // text came earlier.
  EXPECT_THROW(numbers.read(p, close.data() + 1), Reader::Unexpected);
}

TEST(Reader, ReadAtConsumesOneCharacter) {
  Reader reader;
  const std::string text = "[12] 34 ";
  const char* p = text.data();
  std::vector<std::size_t> completed;
  while (p != text.data() + text.size()) {
    const char* before = p;
    if (reader.read_at(p)) completed.push_back(static_cast<std::size_t>(p - text.data()));
    // The step is 0 when the character ended a number and 1 otherwise. A character that was not
    // consumed is taken on the next turn, as the space after 34 is, so the loop still reaches the
    // end.
    EXPECT_LE(p - before, 1);
  }
  // "]" completes the list (p after it); the space after 34 completes the number (p on it).
  EXPECT_EQ(completed, (std::vector<std::size_t>{4, 7}));
}

// The texts put escapes, a surrogate pair, keywords, comments and long numbers in the way of the
// cut, so a boundary falls inside each of them once. The uncut reading is the reference.
TEST(Reader, EverySplitGivesTheSameValues) {
  const std::string texts[] = {
      R"({"method":"Lyth.measurement_names","params":[0, -1, 2.5e-3, true],"id":17})",
      R"([{"k\u00e9y":"v\ud83d\ude00\n"}, null, false, /* c */ "x\\y", -0.0, 18446744073709551616])",
      "// comment\n{\"a\" : [ [ ] , { } , 123456789 ] } 42 \"tail\"/**/ -7 ",
  };
  for (const auto& text : texts) {
    const auto whole = read_all(text);
    // Without this guard an empty reference would let the comparisons below pass without checking
    // a value.
    ASSERT_FALSE(whole.empty());
    // Offsets 0 and text.size() are included on purpose: they put an empty piece before or after
    // the text.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const auto split = read_all(text, {cut});
      // Fatal, because the loop below indexes both vectors with the same i.
      ASSERT_EQ(split.size(), whole.size()) << "cut at " << cut;
      for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_TRUE(identical(split[i], whole[i])) << "cut at " << cut;
    }
    std::vector<std::size_t> every;
    // Cuts at 1 up to size - 1 leave exactly one byte in each piece.
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    const auto bytewise = read_all(text, every);
    ASSERT_EQ(bytewise.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(identical(bytewise[i], whole[i]));
  }
}

// Numbers are read in one pass when they end inside a piece and from a kept text when a
// piece boundary cuts them: both ways give the same kind, value and error.
TEST(Reader, NumbersWholeAndCutAnywhere) {
  struct Case {
    std::string text;
    Value value;          // when error is null
    const char* error;    // the number error, or null
  } const cases[] = {
      {"0", Value(0u), nullptr},
      {"-0", Value(0), nullptr},
      {"007", Value(7u), nullptr},
      {"1234567890123456789", Value(1234567890123456789u), nullptr},  // 19 digits
      {"18446744073709551615", Value(18446744073709551615u), nullptr},
      {"00000000000000000000018446744073709551615", Value(18446744073709551615u), nullptr},
      {"18446744073709551616", Value(18446744073709551616.0), nullptr},
      {"-9223372036854775808", Value(std::numeric_limits<long long>::min()), nullptr},
      {"-9223372036854775809", Value(-9223372036854775809.0), nullptr},
      {"-18446744073709551616", Value(-18446744073709551616.0), nullptr},
      {"2.0", Value(2.0), nullptr},
      {"-1.5E-2", Value(-0.015), nullptr},
      {"1.", Value(1.0), nullptr},
      {"-.5", Value(-0.5), nullptr},
      {"1e+3", Value(1000.0), nullptr},
      {"0.1", Value(0.1), nullptr},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308), nullptr},
      {"4.9406564584124654e-324", Value(4.9406564584124654e-324), nullptr},
      {"2.4703282292062327e-324", Value(0.0), nullptr},
      {"-1e-400", Value(-0.0), nullptr},
      {"1.7976931348623157e308", Value(1.7976931348623157e308), nullptr},
      {"1.7976931348623159e308", Value(), "Unexpected '1.7976931348623159e308' string in number value."},
      {"123456789012345678901234567890.5e-10", Value(123456789012345678901234567890.5e-10), nullptr},
      {"1.2.3", Value(), "Unexpected '1.2.3' string in number value."},
      {"1e", Value(), "Unexpected '1e' string in number value."},
      {"1e+", Value(), "Unexpected '1e+' string in number value."},
      {"1.5-3", Value(), "Unexpected '1.5-3' string in number value."},
      {"12+", Value(), "Unexpected '12+' string in number value."},
      {"-.", Value(), "Unexpected '-.' string in number value."},
      {"-e5", Value(), "Unexpected '-e5' string in number value."},
      {"-", Value(), "Unexpected '-' string in number value."},
      {"123456789012345678901-", Value(), "Unexpected '123456789012345678901-' string in number value."},
  };
  for (const Case& c : cases) {
    // Each number is read twice: in a list, where the bracket ends it, and at the top level, where
    // the space added by read_all does.
    for (const std::string& text : {"[" + c.text + "]", c.text}) {
      SCOPED_TRACE(text);
      const bool top = text == c.text;
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<Value> values;
        std::string error = "(no error)";
        try {
          values = read_all(text, {cut});
        } catch (const std::exception& e) {
          error = e.what();
        }
        // A malformed number must give the same message at each cut, and it quotes the full text
        // even when the two halves came in different pieces.
        if (c.error) {
          EXPECT_EQ(error, c.error);
          continue;
        }
        ASSERT_EQ(values.size(), 1u) << error;
        // The bracketed form wraps the number in a list of one, which is unpacked before
        // comparing.
        const Value& v = top ? values[0] : std::get<Array>(values[0]).front();
        EXPECT_TRUE(identical(v, c.value)) << JSON::dump(v);
        // 0.0 and -0.0 are equal and of the same kind, so the sign is compared separately;
        // "-1e-400" depends on it.
        if (auto* d = std::get_if<double>(&std::get<Number>(v))) {
          EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(std::get<Number>(c.value))));
        }
      }
    }
  }
}

TEST(Reader, StreamsAndFiles) {
  std::istringstream number("123");
  Value value;
  number >> value;
  EXPECT_TRUE(identical(value, Number(123ULL)));
  // The end of the stream is what completed the number, so the eof state is set although the
  // extraction succeeded.
  EXPECT_TRUE(number.eof());

  std::istringstream rest("[1] rest");
  rest >> value;
  EXPECT_EQ(value, Value(Array{1}));
  std::string after;
  std::getline(rest, after);
  // Extraction stops right behind the closing bracket and leaves the rest of the stream, including
  // the space, to the next reader.
  EXPECT_EQ(after, " rest");

  std::istringstream ended("12x");
  ended >> value;
  EXPECT_EQ(value, Value(12));
  // The character that ended the number is still in the stream, matching how read() leaves it
  // unconsumed.
  EXPECT_EQ(ended.get(), 'x');

  // A marker value: after both failed extractions below it must still be there, so a target is
  // assigned only when a whole value has been read.
  value = Value("kept");
  std::istringstream incomplete("[1, 2");
  try {
    incomplete >> value;
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incomplete Json::Value read.");
  }
  std::istringstream bad("[1,]");
  EXPECT_THROW(bad >> value, Reader::Unexpected);
  EXPECT_EQ(value, Value("kept"));

  const test_support::TempDir scratch("json_reader_test");
  const auto& dir = scratch.path();
  // Writes a file in the scratch directory and returns its path. Binary mode keeps the bytes
  // exactly as given on platforms that translate line ends.
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  const Value document(Object{{"stack", Array{1, 2.5, "x"}}, {"empty", Object{}}});
  JSON::write(document, dir / "doc.json");
  EXPECT_EQ(JSON::read(dir / "doc.json"), document);
  // Nothing follows the digits, so the end of the file has to close the number.
  EXPECT_EQ(JSON::read(put("number.json", "  42")), Value(42));
  // A value larger than the file reader's block.
  const Value big(std::vector<std::string>(20000, "0123456789"));
  JSON::write(big, dir / "big.json");
  EXPECT_EQ(JSON::read(dir / "big.json"), big);
  // Three failures, three kinds of exception: text that stops too early, a character that cannot
  // stand there, and a file that cannot be opened.
  EXPECT_THROW(JSON::read(put("short.json", "{\"a\":")), std::runtime_error);
  EXPECT_THROW(JSON::read(put("bad.json", "{]")), Reader::Unexpected);
  EXPECT_THROW(JSON::read(dir / "missing.json"), std::ios_base::failure);
}

TEST(Reader, NestingDepthLimit) {
  // Builds depth opening brackets, the inner text and as many closing ones. With '{' each level
  // becomes a member named k, so both container types can be taken to the same depth.
  auto nested = [](std::size_t depth, char open, const char* inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : "[";
    text += inner;
    text.append(depth, close);
    return text;
  };
  const std::size_t limit = Reader::default_max_depth;
  EXPECT_NO_THROW(JSON::parse(nested(1000, '[', "1", ']')));
  // The inner "[]" is a level itself, so limit - 1 around it lands exactly on the limit, which is
  // still allowed.
  const Value deepest = JSON::parse(nested(limit - 1, '[', "[]", ']'));
  EXPECT_EQ(std::get<Array>(deepest).size(), 1u);
  EXPECT_NO_THROW(JSON::parse(nested(limit, '{', "1", '}')));
  // One level more is refused at the opening bracket, with the limit of 10000 in the message.
  EXPECT_EQ(error_of(nested(limit + 1, '[', "1", ']')),
            "Unexpected '[' character in value (nesting deeper than 10000 levels).");
  EXPECT_EQ(error_of(nested(limit + 1, '{', "1", '}')),
            "Unexpected '{' character in value (nesting deeper than 10000 levels).");

  Reader shallow(3);
  const std::string text = "[[[1]]][[[[1]]]]";
  const char* p = text.data();
  // The first value uses all 3 levels and closes them again, so the second starts counting from
  // zero and fails only at its own fourth bracket.
  EXPECT_TRUE(shallow.read(p, text.data() + text.size()));
  EXPECT_THROW(shallow.read(p, text.data() + text.size()), Reader::Unexpected);
}

// A watcher of the memory of the value being read hears of lists and maps as they grow,
// within one piece; what it throws ends the reading; each value starts from nothing.
TEST(Reader, MemoryWatchFollowsGrowthWithinAPiece) {
  // 64 << 10 is 65536 bytes, the growth that should bring about one call of the watcher.
  constexpr std::size_t step = 64 << 10;
  std::vector<std::size_t> seen;
  Reader reader;
  // The watcher receives the pending total, not the growth since its last call; the loop below
  // derives the growth by subtraction.
  reader.watch_memory(step, [&](std::size_t pending) { seen.push_back(pending); });
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += "1,";
  list += "1] {";
  for (int i = 0; i < 2000; ++i) list += "\"k" + std::to_string(i) + "\":0,";
  list += "\"end\":0}";
  const char* p = list.data();
  const char* const end = p + list.size();
  ASSERT_TRUE(reader.read(p, end));
  const std::size_t for_list = seen.size();
  // The division is on integers: 1,440,000 / 65,536 gives 21, so at least 21 calls are expected
  // for the list.
  EXPECT_GE(for_list, 20000 * 72 / step);  // one call a step, in the one piece
  for (std::size_t i = 0; i < for_list; ++i) {
    // The first call has no predecessor and is measured from 0.
    const std::size_t grown = seen[i] - (i == 0 ? 0 : seen[i - 1]);
    EXPECT_GE(grown, step);
    // The upper bound shows that a call comes soon after the step is crossed, not at the end of
    // the piece, where the whole list would be reported at once.
    EXPECT_LT(grown, step + 256);
  }
  ASSERT_TRUE(reader.read(p, end));
  ASSERT_GT(seen.size(), for_list);
  // Had the list's bytes been carried over, this first figure for the map would be well above one
  // step.
  EXPECT_LT(seen[for_list], step + 256) << "the map counts from nothing";

  // The same reader now gets a watcher that throws; the exception has to pass through read() to
  // the caller unchanged.
  reader.watch_memory(step, [](std::size_t) { throw std::runtime_error("too much"); });
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += "[],";
  p = text.data();
  try {
    reader.read(p, p + text.size());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too much");
    // p short of the end shows that the reading stopped in the middle of the piece.
    EXPECT_LT(static_cast<std::size_t>(p - text.data()), text.size());
  }
}

// What a value counts depends on its own text alone. The room that the reader keeps from
// one value to the next for a member name or number that a piece cut, and for the record
// of the open lists and maps, is the reader's own (it holds it between values too, when
// the figure is 0): after values that made that room grow, the next value, fed byte by
// byte, counts at every byte what it counts in a fresh reader.
TEST(Reader, PendingBytesDoNotCountTheRoomKeptFromEarlierValues) {
  const struct {
    const char* what;
    std::string before;
  } cases[] = {
      {"a long member name", "{\"" + std::string(1000, 'k') + "\":0}"},
      {"a long number", "[" + std::string(1000, '0') + "]"},
      {"a deep nesting", std::string(300, '[') + std::string(300, ']')},
  };
  // Holds names, numbers, a string and nested containers, so each kind of kept room is used again.
  // The final brace completes it without a further character.
  const std::string next = R"({"b":[[12345,"x"],{"c":-1.5}]})";
  // Each character is a piece of its own, so names and numbers are cut at every byte and have to
  // go through the reader's kept text. The values themselves are dropped; only the figure after
  // each byte is recorded.
  auto byte_by_byte = [](Reader& reader, const std::string& text) {
    std::vector<std::size_t> figures;
    for (const char& c : text) {
      const char* p = &c;
      reader.read(p, p + 1);
      figures.push_back(reader.pending_bytes());
    }
    return figures;
  };
  Reader fresh;
  const auto expected = byte_by_byte(fresh, next);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    // Once the value is complete nothing is pending, even though its long name, number or nesting
    // has made the reader's own room grow.
    EXPECT_EQ(byte_by_byte(reader, c.before).back(), 0u);
    // Comparing the whole vectors checks the figure after each single byte, not just the last one.
    EXPECT_EQ(byte_by_byte(reader, next), expected);
  }
}

// A reset drops whatever the reader was in the middle of (and what it held for it), also
// after an error; the next piece begins a new value.
TEST(Reader, ResetStartsAfresh) {
  // Each text stops the reader in a different state: inside a string, a name, a number, an escape,
  // a comment, a keyword or many open lists.
  const std::string prefixes[] = {
      R"([1,{"a":["x)", R"({"a long member name cut)", "[12345", R"("\u00)", "[/* a comment",
      "[tru", std::string(100, '['), R"({"a":1 "b")",  // the last one is malformed
  };
  for (const auto& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    Reader reader;
    const char* p = prefix.data();
    try {
      // The unfinished texts return no value. The malformed one throws before the expectation is
      // evaluated, and the handler lets the test go on to the reset.
      EXPECT_FALSE(reader.read(p, p + prefix.size()));
    } catch (const Reader::Unexpected&) {
    }
    reader.reset();
    EXPECT_EQ(reader.pending_bytes(), 0u);
    const std::string next = R"(["new",2])";
    p = next.data();
    // Leftover state would spoil this: if the reader were still inside a string or comment, the
    // text would be swallowed and no value would complete.
    const auto value = reader.read(p, p + next.size());
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, JSON::parse(next));
  }
}

TEST(Reader, RoundTripsThroughTheWriter) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  Array doubles;
  for (int i = 0; i < 2000; ++i) {
    double d;
    const std::uint64_t bits = random();
    // Random bits copied into a double reach all exponents, including very small and very large
    // ones that a uniform distribution would hardly produce.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are dropped because JSON has no notation for them and the reader
    // refuses their names.
    if (std::isfinite(d)) doubles.emplace_back(d);
  }
  // All 256 byte values, used both as a name and as a string, so control characters, quotes,
  // backslashes and bytes that are not UTF-8 must survive writing and reading.
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const Value value(Object{{"doubles", std::move(doubles)},
                           {all_bytes, all_bytes},
                           {"ints", Array{std::numeric_limits<long long>::min(), -1, 0u,
                                          std::numeric_limits<unsigned long long>::max()}},
                           {"nested", Array{Object{{"a", Array{}}}, Array{Value(Array{nullptr})}}}});
  for (bool pretty : {false, true}) {
    const Value back = JSON::parse(JSON::dump(value, pretty));
    // This has to be the plain == rather than identical(), because a double without a fraction may
    // return as an integer.
    EXPECT_EQ(back, value);
    // Doubles come back bit for bit (some as integers when they have no fraction).
    const auto& original = std::get<Array>(std::get<Object>(value).at("doubles"));
    const auto& read = std::get<Array>(std::get<Object>(back).at("doubles"));
    auto it = read.begin();
    for (const auto& d : original) {
      const double x = std::get<0>(std::get<Number>(d));
      // as_double() accepts whichever kind came back, while the original is known to hold a double
      // and is read directly.
      const double y = std::get<Number>(*it++).as_double();
      // The sign is checked as well, since a lost minus on a zero would not show in x == y.
      EXPECT_TRUE(x == y && std::signbit(x) == std::signbit(y)) << x;
    }
  }
}

}  // namespace

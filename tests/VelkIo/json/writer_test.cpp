/*
 * Checks the text produced from JSON values: number and string forms, the compact and indented
 * layouts, and the routes that deliver them, namely dump, dump_to, streams, fmt and files. Many
 * tests take the result of dump as the reference and require another route to give the same
 * characters, so the literal expectations for dump carry the rest. Others cover output that stops
 * early, through a file that accepts too few bytes or a value without an alternative, and nesting
 * too deep for recursion.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "VelkIo/json/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using JSON::Array;
using JSON::Number;
using JSON::Object;
using JSON::Value;

// The extent of the text comes from what format_number returns, not from a terminating null.
std::string text_of(const Number& n) {
  char buffer[JSON::number_text_size];
  return std::string(buffer, JSON::format_number(buffer, n));
}

// The shorter of the fixed and exponent forms is expected, with a tie going to fixed. 100000 takes
// 6 characters against 5 for 1e+05, so the exponent wins; 120000 takes 6 against 7 for 1.2e+05,
// and 10000 ties at 5, so both stay fixed.
TEST(Writer, ShortestNumberText) {
  struct Case {
    Number number;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {10000.0, "10000"},
      {100000.0, "1e+05"},
      {120000.0, "120000"},
      {0.001, "0.001"},
      {0.0001, "1e-04"},
      {1.5e-07, "1.5e-07"},
      {1e21, "1e+21"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-0.0, "-0"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345680.0, "123456789012345680"},
      // Large integral doubles keep their exact digits, which read back losslessly.
      {13186813333412917248.0, "13186813333412917248"},
      {123456789012345678901.0, "123456789012345683968"},
      {18446744073709551616.0, "18446744073709551616"},
      {0LL, "0"},
      {0ULL, "0"},
      {-1LL, "-1"},
      {std::numeric_limits<long long>::min(), "-9223372036854775808"},
      {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.number), c.text);
    // Wrapping a Number keeps its alternative, so an infinity is written as inf here, whereas a
    // Value built straight from the double would hold the string "Infinity".
    EXPECT_EQ(JSON::dump(Value(c.number)), c.text);
  }
  // The first two fit an unsigned 64-bit integer and the third is above its maximum, so reading
  // back is checked on both sides of that limit.
  for (double d : {13186813333412917248.0, 9007199254740994.0, 123456789012345678901.0}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(JSON::parse(JSON::dump(Value(d))).get<double>(), d);
  }
  // Either sign is accepted, because the sign of a quiet NaN and its printed form are left to the
  // platform.
  const std::string nan = text_of(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"", R"("")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x1f\x7f\xc3\xa9", "\"\\u001f\x7f\xc3\xa9\""},
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t\x1b", R"("\b\f\n\r\t\u001b")"},
      {"\xff\xfe not UTF-8", "\"\xff\xfe not UTF-8\""},
      // Long runs go through the block scan; escapes at every offset of a block.
      {std::string(40, 'x') + "\n" + std::string(15, 'y') + "\"",
       "\"" + std::string(40, 'x') + "\\n" + std::string(15, 'y') + "\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON::dump(Value(c.value)), c.text);
  EXPECT_EQ(JSON::dump(Value(Object{{"k\"\x01", 1}})), R"({"k\"\u0001":1})");
}

// Indentation is two spaces per level, and an empty container still puts its closing bracket on a
// new line. Members come out in key order, so "a" precedes "b" although it was given second.
TEST(Writer, CompactAndIndentedLayouts) {
  const Value example(Array{1, Array{2, 3}, Object{}});
  EXPECT_EQ(JSON::dump(example), "[1,[2,3],{}]");
  EXPECT_EQ(JSON::dump(example, true), "[\n  1,\n  [\n    2,\n    3\n  ],\n  {\n  }\n]");

  struct Case {
    Value value;
    const char* compact;
    const char* indented;
  } cases[] = {
      {Value(), "null", "null"},
      {Value(true), "true", "true"},
      {Value(false), "false", "false"},
      {Value(Array{}), "[]", "[\n]"},
      {Value(Object{}), "{}", "{\n}"},
      {Value(Object{{"a", Object{}}}), R"({"a":{}})", "{\n  \"a\" : {\n  }\n}"},
      {Value(Object{{"b", Array{true, nullptr}}, {"a", "x"}}), R"({"a":"x","b":[true,null]})",
       "{\n  \"a\" : \"x\",\n  \"b\" : [\n    true,\n    null\n  ]\n}"},
      {Value(Array{Value(Array{Value(Array{})})}), "[[[]]]", "[\n  [\n    [\n    ]\n  ]\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSON::dump(c.value, false), c.compact);
    EXPECT_EQ(JSON::dump(c.value, true), c.indented);
  }
}

// Removes blanks and newlines outside strings from the indented text and requires the compact text
// to remain. Those inside strings, as in the key "x y", must be kept.
TEST(Writer, IndentedTextWithoutLayoutIsCompactText) {
  const Value value(Object{{"list", Array{1.5, "a b\n", Object{{"x y", Array{}}}, -7}},
                           {"n", nullptr},
                           {"z", Object{{"deep", Array{Array{1, 2}, Object{}}}}}});
  const std::string indented = JSON::dump(value, true);
  std::string stripped;
  bool in_string = false, escaped = false;
  for (char c : indented) {
    if (in_string) {
      stripped += c;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c != ' ' && c != '\n') {
      stripped += c;
      in_string = c == '"';
    }
  }
  EXPECT_EQ(stripped, JSON::dump(value, false));
}

TEST(Writer, StreamsFormattersAndFiles) {
  const Value value(Object{{"a", 1}, {"b", Array{2.5, "x"}}});

  std::ostringstream compact;
  // Number formatting set on the stream must not reach the JSON: hex, showpos or a precision of 2
  // would otherwise alter 1 and 2.5.
  compact << std::hex << std::showpos << std::uppercase << std::scientific
          << std::setprecision(2) << value;
  EXPECT_EQ(compact.str(), JSON::dump(value, false));
  EXPECT_EQ(compact.str(), R"({"a":1,"b":[2.5,"x"]})");

  std::ostringstream indented;
  // Clearing skipws, which has no effect of its own on output, is the switch that selects the
  // indented layout.
  indented << std::noskipws << value;
  EXPECT_EQ(indented.str(), JSON::dump(value, true));

  std::ostringstream by_alternative;
  // The flag means the opposite of the one of dump: true asks Writer for compact text, while dump
  // takes true for indented text.
  JSON::Writer(by_alternative, true)(std::get<Object>(value));
  JSON::Writer(by_alternative, true)(std::string("s"));
  EXPECT_EQ(by_alternative.str(), JSON::dump(value) + "\"s\"");

  EXPECT_EQ(fmt::format("{}", Value(Object{{"a", 1}})), R"({"a":1})");
  // Width and precision apply to the finished JSON text, quotes included. "ab" counts 4 characters
  // and gets 2 blanks to reach 6, and a precision of 3 leaves the opening quote and two letters.
  EXPECT_EQ(fmt::format("<{:>6}>", Value("ab")), R"(<  "ab">)");
  EXPECT_EQ(fmt::format("<{:*<5}>", Value(1)), "<1****>");
  EXPECT_EQ(fmt::format("{:.3}", Value("abcdef")), R"("ab)");
  // The lowest value is computed because its magnitude, 9223372036854775808, does not fit long
  // long as a literal.
  EXPECT_EQ(fmt::format("{}", Value(-9223372036854775807LL - 1)), "-9223372036854775808");

  const test_support::TempDir scratch("json_writer_test");
  const auto& dir = scratch.path();
  JSON::write(value, dir / "value.json");
  std::ifstream file(dir / "value.json", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(stored, JSON::dump(value, true));
  EXPECT_THROW(JSON::write(value, dir / "missing" / "value.json"), std::ios_base::failure);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A file that takes fewer bytes than the text raises, naming the file and the system's
// reason, whether the text ends in its first block (written only as the file is finished)
// or runs over many: a full disk, and a process's limit on the size of its files.
TEST(Writer, AFileThatDoesNotTakeTheWholeTextRaises) {
  const test_support::TempDir scratch("json_writer_short_file");
  const Value small(Object{{"a", 1}});
  Array many;
  for (int i = 0; i < 5000; ++i) many.emplace_back(std::string(40, 'q'));
  const Value large(std::move(many));

  // Past this size a write fails with EFBIG (SIGXFSZ ignored) instead of ending the process.
  struct Size_Limit {
    // Only the soft limit is lowered, so the destructor may raise it again without privileges. The
    // signal is ignored before the limit takes effect, and set carries the outcome to the test,
    // since a constructor cannot use a fatal assertion.
    explicit Size_Limit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &before);
      rlimit limited = before;
      limited.rlim_cur = bytes;
      old_action = std::signal(SIGXFSZ, SIG_IGN);
      set = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    // The limit is restored before the signal's action; the other order would leave a moment in
    // which an oversized write ends the process.
    ~Size_Limit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, old_action);
    }
    rlimit before{};
    void (*old_action)(int) = SIG_DFL;
    bool set = false;
  };

  struct Case {
    const char* name;
    std::filesystem::path path;
    const Value* value;
    rlim_t limit;  // 0: none
    const char* reason;
  } cases[] = {
      {"a small value to a full disk", "/dev/full", &small, 0, "No space left on device"},
      {"a large value to a full disk", "/dev/full", &large, 0, "No space left on device"},
      {"a small value over the size limit", scratch.path() / "small.json", &small, 4,
       "File too large"},
      {"a large value over the size limit", scratch.path() / "large.json", &large, 20000,
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raised;
    {
      // The limit lasts only for this block, so it is lifted before the result is compared and
      // before the next case runs.
      std::optional<Size_Limit> limit;
      if (c.limit) {
        limit.emplace(c.limit);
        ASSERT_TRUE(limit->set);
      }
      try {
        JSON::write(*c.value, c.path);
      } catch (const std::ios_base::failure& e) {
        raised = e.what();
      }
    }
    EXPECT_EQ(raised, "cannot write " + c.path.string() + ": " + c.reason);
  }
}

TEST(Writer, LargeOutputThroughTheStreamBlock) {
  Array list;
  // String lengths run from 0 to 49, so the ends of output blocks fall at varying places within
  // the members.
  for (int i = 0; i < 5000; ++i) list.emplace_back(Object{{"i", i}, {"s", std::string(i % 50, 'q')}});
  const Value value(std::move(list));
  std::ostringstream out;
  out << value;
  EXPECT_EQ(out.str(), JSON::dump(value));
  std::ostringstream pretty;
  pretty << std::noskipws << value;
  EXPECT_EQ(pretty.str(), JSON::dump(value, true));
}

TEST(Writer, AppendingToTextGivesTheTextOfDump) {
  // Long runs (far beyond the first room of the text) next to short ones and escapes.
  const std::string long_run(300000, 'x');
  const Array params{0, long_run, "a\"b\n", Array{1.5, Object{{"k", long_run}}}, Array{}};
  const std::string head = R"({"id":7,"method":)";
  std::string text = head;
  JSON::dump_string_to(text, "Lyth.\"ver\"sion");
  text += R"(,"params":)";
  JSON::dump_to(text, params);
  text += '}';
  // The text assembled by hand can match only because its members were appended in key order: id,
  // method, params.
  const Value message(Object{{"id", 7}, {"method", "Lyth.\"ver\"sion"}, {"params", params}});
  EXPECT_EQ(text, JSON::dump(message));
  for (const bool pretty : {false, true}) {
    std::string appended = "prefix";
    JSON::dump_to(appended, message, pretty);
    EXPECT_EQ(appended, "prefix" + JSON::dump(message, pretty));
  }
}

// A value left without alternative by a failed assignment.
struct Boom {
  // Throws during the conversion to Value, after emplace has already given up the old alternative.
  operator Value() const { throw std::runtime_error("boom"); }
};

TEST(Writer, ValuelessValueRaisesWhereItIsMet) {
  Array list{1, 2};
  const Boom boom[1];
  EXPECT_THROW(list.back().emplace<Array>(std::begin(boom), std::end(boom)), std::runtime_error);
  // The rest of the test depends on this state, so it stops here if the element still holds an
  // alternative.
  ASSERT_TRUE(list.back().valueless_by_exception());
  const Value value(std::move(list));
  std::ostringstream out;
  EXPECT_THROW(out << value, std::bad_variant_access);
  // What precedes the bad element, its comma included, has reached the stream by the time the
  // exception leaves.
  EXPECT_EQ(out.str(), "[1,");
  EXPECT_THROW(JSON::dump(value), std::bad_variant_access);
}

TEST(Writer, StartingIndentation) {
  // A value written in the middle of an indented text continues at its indentation.
  std::ostringstream out;
  // The opening bracket is not indented, because the caller's text already stands there. With a
  // start of 4, elements sit at 6 and the closing bracket returns to 4.
  JSON::Writer(out, false, 4)(Array{1, Array{}});
  EXPECT_EQ(out.str(), "[\n      1,\n      [\n      ]\n    ]");
  // A negative indentation has no text.
  EXPECT_THROW(JSON::Writer(out, false, -1), std::invalid_argument);
  EXPECT_THROW(JSON::Writer(out, true, std::numeric_limits<int>::min()), std::invalid_argument);
  // 32 is the length of the text above (2 + 9 + 8 + 8 + 5), so the rejected writers added nothing.
  EXPECT_EQ(out.str().size(), 32u);
}

TEST(Writer, DeepNestingWithoutRecursion) {
  constexpr int depth = 200000;
  Value root;
  Value* current = &root;
  for (int i = 0; i < depth; ++i) current = &*current->emplace_back(Value());
  // Only the compact form is taken at this depth: indented, the leading blanks alone would come to
  // about 80 billion characters. The indented layout is checked on three levels instead.
  const std::string text = JSON::dump(root);
  EXPECT_EQ(text, std::string(depth, '[') + "null" + std::string(depth, ']'));
  std::ostringstream pretty;
  pretty << std::noskipws << Value(Array{Value(Array{Value(Array{1})})});
  EXPECT_EQ(pretty.str(), "[\n  [\n    [\n      1\n    ]\n  ]\n]");
}

}  // namespace

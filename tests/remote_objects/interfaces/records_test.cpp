/*
 * Checks the JSON form of Query and Error in both directions: the exact text that is written, and
 * what the readers accept or refuse. The refusal tests start from a complete default record and
 * spoil or remove a member, so that the error can be traced to that change. Two failures are told
 * apart by their text: a member of the wrong kind or range gives "bad variant access", a missing
 * one gives "Invalid key" with its name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "VelkIo/json/reader.hpp"
#include "remote_objects/interfaces/records.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "support/error_text.hpp"

namespace {

using Remote::Error;
using Remote::Query;
using test_support::error_of;

TEST(Records, DefaultObjectsCarryEveryKey) {
  // Empty members are written too instead of being left out, because the reader refuses a record
  // that lacks a key such as "type" or "buttons".
  EXPECT_EQ(JSON::dump(Remote::to_json(Query())),
            R"({"buttons":[],"id":"","message":"","tasks":{},"type":0})");
  EXPECT_EQ(JSON::dump(Remote::to_json(Error())),
            R"({"device":"","file":"","function":"","id":0,"line":0,"message":"","module":"","type":1})");
}

TEST(Records, QueryRoundTripsThroughItsText) {
  Query query;
  query.message_ = "Overwrite \"a\"?";
  query.id_ = "q-1";
  query.type_ = Query::question;
  query.buttons_ = {"Yes", "No", "Yes"};
  // "Task" and "task" are separate keys, and the repeated "Yes" above must survive, since buttons
  // are a list and not a set.
  query.tasks_ = {{"Task", "1"}, {"task", "2"}};
  const JSON::Value json = Remote::wire::write(query);
  EXPECT_EQ(JSON::dump(json),
            R"({"buttons":["Yes","No","Yes"],"id":"q-1","message":"Overwrite \"a\"?",)"
            R"("tasks":{"Task":"1","task":"2"},"type":2})");
  EXPECT_EQ(Remote::wire::read<Query>(JSON::parse(JSON::dump(json))), query);

  Query other = query;
  other.buttons_ = {"No", "Yes", "Yes"};
  EXPECT_FALSE(other == query);  // buttons keep their order
}

TEST(Records, ErrorRoundTripsThroughItsText) {
  Error error;
  error.id_ = -5;
  error.type_ = Error::warning;
  // The five texts all differ, so a reader that swapped two members would fail a check below.
  error.message_ = "cold";
  error.device_ = "laser";
  error.module_ = "power";
  error.function_ = "warm_up";
  error.file_ = "laser.cpp";
  error.line_ = 0;
  const std::string text = JSON::dump(Remote::wire::write(error));
  EXPECT_EQ(text, R"({"device":"laser","file":"laser.cpp","function":"warm_up","id":-5,"line":0,)"
                  R"("message":"cold","module":"power","type":0})");
  const Error back = Remote::wire::read<Error>(JSON::parse(text));
  EXPECT_EQ(back.id_, -5);
  EXPECT_EQ(back.type_, Error::warning);
  EXPECT_EQ(back.message_, "cold");
  EXPECT_EQ(back.device_, "laser");
  EXPECT_EQ(back.module_, "power");
  EXPECT_EQ(back.function_, "warm_up");
  EXPECT_EQ(back.file_, "laser.cpp");
  EXPECT_EQ(back.line_, 0);
}

// A query object whose member `key` holds `member` (written as JSON text).
JSON::Value query_with(const char* key, const char* member) {
  auto value = Remote::to_json(Query());
  auto& object = std::get<JSON::Object>(value);
  // A null pointer removes the key, while the text "null" keeps the key with a JSON null in it;
  // the readers answer the two differently. A key that the default query does not have is added.
  if (member)
    object[key] = JSON::parse(member);
  else
    object.erase(key);
  return value;
}

std::string reading_error(JSON::Value const& value) {
  return error_of([&] { Remote::query_from_json(value); });
}

// Reads a query whose member `key` holds `member`: `expected` is what `field` of the
// query then holds, or nothing when the member is refused as a mismatch.
template <class T, class Field>
void expect_member(const char* key, const char* member, std::optional<T> const& expected,
                   Field field) {
  SCOPED_TRACE(member);
  const auto value = query_with(key, member);
  if (expected)
    EXPECT_EQ(field(Remote::query_from_json(value)), *expected);
  else
    EXPECT_EQ(reading_error(value), "bad variant access");
}

TEST(Records, QueryTypeIsAnyUnsigned32BitNumber) {
  // Range and wholeness decide, not the spelling: 2.0 reads as 2, 2.5 is refused, 4294967295 is
  // the largest value taken and 4294967296 is one too many. The number need not match a named
  // type.
  const struct {
    const char* member;
    std::optional<unsigned> type;
  } cases[] = {
      {"4", Query::warning}, {"2.0", Query::question}, {"7", 7u}, {"4294967295", 4294967295u},
      {"-1", {}},            {"4294967296", {}},       {"2.5", {}}, {"\"2\"", {}},
      {"null", {}},
  };
  for (const auto& c : cases)
    expect_member("type", c.member, c.type, [](Query const& q) { return unsigned(q.type_); });
  EXPECT_EQ(reading_error(query_with("type", nullptr)), "Invalid key type.");
}

TEST(Records, QueryTasksAsObjectOrListOfPairs) {
  const std::map<std::string, std::string> two{{"a", "x"}, {"b", "y"}};
  // The order of the pairs does not matter, as the result is a sorted map. A list entry must be
  // exactly two strings, and one bad entry or repeated key refuses the whole member.
  const struct {
    const char* member;
    std::optional<std::map<std::string, std::string>> tasks;
  } cases[] = {
      {"{}", std::map<std::string, std::string>{}},
      {"[]", std::map<std::string, std::string>{}},
      {R"({"a": "x", "b": "y"})", two},
      {R"([["b", "y"], ["a", "x"]])", two},
      {R"([["a", "x"], ["a", "y"]])", {}},  // a repeated key
      {R"({"a": 1})", {}},
      {R"([["a"]])", {}},
      {R"([["a", "x", "y"]])", {}},
      {R"([["a", 1]])", {}},
      {R"("a")", {}},
  };
  for (const auto& c : cases)
    expect_member("tasks", c.member, c.tasks, [](Query const& q) { return q.tasks_; });
}

TEST(Records, ReadingFailsAtTheFirstFaultInReadingOrder) {
  EXPECT_TRUE(Remote::query_from_json(query_with("buttons", "[]")).buttons_.empty());
  EXPECT_EQ(reading_error(query_with("buttons", R"(["a", 1])")), "bad variant access");
  EXPECT_EQ(reading_error(query_with("buttons", nullptr)), "Invalid key buttons.");
  // "tasks" is read before "buttons".
  auto both = query_with("buttons", nullptr);
  // Two faults at once: the wrong kind of "tasks" is reported, where the missing "buttons" would
  // have given "Invalid key buttons."
  std::get<JSON::Object>(both)["tasks"] = 3;
  EXPECT_EQ(reading_error(both), "bad variant access");
  EXPECT_EQ(reading_error(JSON::parse("[]")), "bad variant access");
  EXPECT_THROW(Remote::query_from_json(query_with("message", nullptr)), JSON::Object::Out_of_Range);

  // An Error without "message" and without "line" names "message".
  auto error = Remote::to_json(Error());
  // "line" sorts before "message" in the written text, so the reported name shows that the reading
  // order is not the order of the keys.
  std::get<JSON::Object>(error).erase("message");
  std::get<JSON::Object>(error).erase("line");
  EXPECT_EQ(error_of([&] { Remote::error_from_json(error); }), "Invalid key message.");

  // 2147483648 and -2147483649 lie one step outside a 32-bit int. A null member stands for a
  // missing key.
  const struct {
    const char* key;
    const char* member;
    const char* error;
  } error_cases[] = {
      {"line", "2147483648", "bad variant access"},
      {"line", "1.5", "bad variant access"},
      {"id", "-2147483649", "bad variant access"},
      {"type", "-1", "bad variant access"},
      {"function", "7", "bad variant access"},
      {"file", nullptr, "Invalid key file."},
  };
  for (const auto& c : error_cases) {
    SCOPED_TRACE(c.key);
    // Built anew for each case, so that one fault does not carry over into the next.
    auto value = Remote::to_json(Error());
    auto& object = std::get<JSON::Object>(value);
    if (c.member)
      object[c.key] = JSON::parse(c.member);
    else
      object.erase(c.key);
    EXPECT_EQ(error_of([&] { Remote::error_from_json(value); }), c.error);
  }
  EXPECT_EQ(error_of([] { Remote::error_from_json(JSON::Value("x")); }), "bad variant access");
}

TEST(Records, FurtherMembersAreIgnored) {
  auto query = query_with("extra", R"({"nested": [1]})");
  EXPECT_EQ(Remote::query_from_json(query), Query());
  auto error = Remote::to_json(Error());
  std::get<JSON::Object>(error)["code"] = -32603;
  // The added "code" leaves the type at the default record's value.
  EXPECT_EQ(Remote::error_from_json(error).type_, Error::error);
}

}  // namespace

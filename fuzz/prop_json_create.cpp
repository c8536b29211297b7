// Property trees from arbitrary JSON text: building, writing into and looking up never
// crash or run away; the JSON form of a built tree builds the same JSON form again. The
// text is read as JSON::parse reads it, but with lists and maps at most 600 levels deep:
// deeper text builds no tree anyway (a tree is at most 512 levels deep), and inputs of
// less than a KiB reach the reader's depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "VelkIo/json/reader.hpp"
#include "VelkIo/json/writer.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using test_support::fail;

constexpr std::size_t max_depth = 600;

// The first value of `text`, as JSON::parse reads it (the end of the text ends a number);
// none when the text ends first.
std::optional<JSON::Value> parse(const std::string& text) {
  JSON::Reader reader(max_depth);
  const char* p = text.data();
  if (auto value = reader.read(p, p + text.size())) return value;
  const char space = ' ';
  p = &space;
  return reader.read(p, p + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  JSON::Value json;
  try {
    auto value = parse(text);
    if (!value) return 0;
    json = std::move(*value);
  } catch (const std::exception&) {
    return 0;
  }

  OProp tree;
  try {
    JSON::create_value(json, tree);
  } catch (const std::exception&) {
    return 0;
  }

  // A built tree has a JSON form, which builds a tree of the same JSON form.
  try {
    const JSON::Value first = JSON::get_value(tree);
    OProp again;
    JSON::create_value(first, again);
    if (!(JSON::get_value(again) == first)) fail("JSON form changed on a second round");
    if (!(JSON::get_value(velk_import_json(velk_export_json(again))) == first))
      fail("JSON text changed the JSON form");
  } catch (const std::exception& e) {
    fail("a built tree did not convert back", &e);
  }

  // Writing the value into the tree it built, merging it into itself, and lookups.
  try {
    JSON::set_value(json, tree);
  } catch (const std::exception&) {
  }
  try {
    JSON::Value copy = json;
    JSON::merge(json, copy, flags & 1, flags & 2, flags & 4);
  } catch (const std::exception&) {
  }
  std::string path;
  for (char c : text)
    if (c != '"' && c != '{' && c != '}' && c != ':' && c != ',' && c != ' ') path += c;
  (void)JSON::find_property(tree, path);
  (void)JSON::find_property(static_cast<const OProp&>(tree), path);
  return 0;
}

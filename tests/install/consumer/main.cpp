// Uses the installed libraries only: reads JSON text, builds a property tree from it and
// writes the tree as property XML; writes a remote query record as JSON.
#include <iostream>

#include "VelkIo/json/json.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "VelkIo/props/xml.hpp"
#include "remote_objects/interfaces/records.hpp"
#include "strings/strings.hpp"

int main() {
  JSON::Value value = JSON::parse(R"({"stage": {"x": 12.5, "name": "left"}})");
  OProp tree;
  JSON::create_value(value, tree);
  std::cout << velk_export_xml(tree, velk_xml_root) << '\n';
  std::cout << JSON::dump(Remote::to_json(Remote::Query{})) << '\n';
  std::cout << qb::strings::to_upper(std::string("done")) << '\n';
  return 0;
}

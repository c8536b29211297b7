// Property XML: the XML text form of property trees, in which the remote interfaces carry
// every property-tree parameter and result and the container files keep their stack tags.
//
// Every node becomes one value element carrying "idx", the kind markers "isempty",
// "isnoarr" or "isarr", "userbits" on arrays, "type" (a data-type name) and "size" (the
// dimensions), and either its value as text or its parts as child elements (members named
// after themselves, cell contents and array items named "item").
//
// Forms, chosen by the low 16 bits of `flags` (bit 0x1000 is a modifier):
//   1  an XML document: declaration, "LVData" with "Version" 8.2.1 and the value element
//      (modifier: the value element alone);
//   2  the value element named "root" with oprop_version="1" (modifier: without it);
//   3  the unescaped text of the value element (not XML);
//   any other value gives the empty string.
#pragma once

#include <string>

#include "VelkIo/props/oprop.hpp"

enum velk_xml_flags : int {
  velk_xml_detect = 0,        // import: recognise the form
  velk_xml_document = 1,        // declaration and "LVData" wrapper
  velk_xml_root = 2,          // "root" element with the format version
  velk_xml_text = 3,          // bare text of the value (export), bare value element (import)
  velk_xml_unwrapped = 0x1000,  // export modifier: no wrapper, no format version
};

// The property XML of `tree` in the form `flags` selects. The tree is only read. Throws
// std::runtime_error "Type unknown or incompatible with xml export." for content of a
// kind property values do not have, the array and type errors of the property layer, for
// form 3 of a value without text Velk::props::xml::Error "Text does not exists in the
// current element", and for forms 1 and 2 of a tree whose elements would nest deeper than
// Velk::props::xml::max_depth std::runtime_error "Property tree too deep for xml: elements
// nested deeper than 1024 levels.".
__attribute__((visibility("default"))) std::string velk_export_xml(const OProp& tree, int flags);

// The tree read from property XML. The low 16 bits of `flags` are the expected form: 0
// recognises forms 1 and 2 (also by the older "xml_tb_version" attribute), 1 to 3 demand
// a form (3: a bare value element). Errors of parsing and recognising the form are
// raised as they are; every error while the value is read becomes a std::runtime_error
// "<message>\nLocation:\n<element path>". Input that would make the reader allocate
// beyond what the text holds, or nest deeper than Velk::props::xml::max_depth, is refused.
__attribute__((visibility("default"))) OProp velk_import_xml(const std::string& text, int flags);

/*
 * Compares the XML text written for property values with exact expected strings. The low bits of
 * the flags choose the form: 1 wraps the tree in an LVData document, 2 writes a root element with
 * a version attribute, and 3 gives the bare text of one value. Adding 0x1000 leaves out the
 * wrapper or the version attribute. A sample tree and its expected body serve the tests of the
 * forms and of leaving the input unchanged; further tests cover number texts, shapes, escaping,
 * values without text and the depth limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"
#include "support/error_text.hpp"

namespace {

// A structure with one member of each kind that has its own layout.
OProp sample_tree() {
  // The order of the emplace_back calls is the order of the elements in k_sample_body, so a change
  // here needs the same change there.
  OProp root;
  OPropstruct& s = root.set<OPropstruct>();
  s.emplace_back("gain", OProp(0.1));
  s.emplace_back("label", OProp(OPropstring(L"a<b")));
  OProparray<bool> flags{true, false};
  flags.set_size({1, 2}, OProparrayBase::reshape_checked);
  s.emplace_back("flags", OProp(std::move(flags)));
  // One element in an array: the size "1 1" is the same as for a plain scalar, so the text needs
  // isarr="1" to tell them apart.
  OProparray<int> roi{7};
  roi.set_size({1, 1}, OProparrayBase::reshape_checked);
  s.emplace_back("roi", OProp(std::move(roi)));
  OProparray<OPropstring> names{OPropstring(L"x"), OPropstring(L"yz")};
  names.set_size({1, 2}, OProparrayBase::reshape_checked);
  s.emplace_back("names", OProp(std::move(names)));
  s.emplace_back("note", OProp());
  // A structure array gets one element for the whole array, and its members carry the position in
  // idx: x of pts[0] is written with idx 1 and x of pts[1] with idx 2.
  OProparray<OPropstruct> pts(2);
  pts[0].emplace_back("x", OProp(static_cast<unsigned char>(3)));
  pts[1].emplace_back("x", OProp(static_cast<unsigned char>(4)));
  pts.set_size({1, 2}, OProparrayBase::reshape_checked);
  s.emplace_back("pts", OProp(std::move(pts)));
  // A scalar cell, marked isnoarr="1" in the text so that it differs from a cell array with one
  // item.
  OProp box;
  box.set<OProp>() = OProp(static_cast<short>(-5));
  s.emplace_back("box", box);
  return root;
}

// Expected children of the root, already indented by one level. The names element shows userbits 1
// although the array holds 0, because the writer sets the lowest bit in the text of string arrays.
const char* const k_sample_body =
    "    <gain idx=\"1\" type=\"double\" size=\"1 1\">0.10000000000000001</gain>\n"
    "    <label idx=\"1\" type=\"char\" size=\"1 3\">a&lt;b</label>\n"
    "    <flags idx=\"1\" userbits=\"0\" type=\"logical\" size=\"1 2\">1 0</flags>\n"
    "    <roi idx=\"1\" isarr=\"1\" userbits=\"0\" type=\"int32\" size=\"1 1\">7</roi>\n"
    "    <names idx=\"1\" userbits=\"1\" type=\"cell\" size=\"1 2\">\n"
    "        <item idx=\"0\" type=\"char\" size=\"1 1\">x</item>\n"
    "        <item idx=\"1\" type=\"char\" size=\"1 2\">yz</item>\n"
    "    </names>\n"
    "    <note idx=\"1\" isempty=\"1\" type=\"cell\" size=\"0 0\" />\n"
    "    <pts idx=\"1\" userbits=\"0\" type=\"struct\" size=\"1 2\">\n"
    "        <x idx=\"1\" type=\"uint8\" size=\"1 1\">3</x>\n"
    "        <x idx=\"2\" type=\"uint8\" size=\"1 1\">4</x>\n"
    "    </pts>\n"
    "    <box idx=\"1\" isnoarr=\"1\" type=\"cell\" size=\"1 1\">\n"
    "        <item idx=\"1\" type=\"int16\" size=\"1 1\">-5</item>\n"
    "    </box>\n";

// The body indented by four more spaces.
std::string indented(const std::string& body) {
  std::string out;
  std::size_t start = 0;
  while (start < body.size()) {
    // Relies on the body ending in a line break. Without one, find gives npos, end wraps to 0 and
    // the loop starts over without end.
    const std::size_t end = body.find('\n', start) + 1;
    out += "    " + body.substr(start, end - start);
    start = end;
  }
  return out;
}

TEST(XmlExport, WorkedExampleInEveryForm) {
  const OProp tree = sample_tree();
  EXPECT_EQ(velk_export_xml(tree, 2),
            std::string("<root idx=\"1\" type=\"struct\" size=\"1 1\" oprop_version=\"1\">\n") +
                k_sample_body + "</root>\n");
  EXPECT_EQ(velk_export_xml(tree, 2 | 0x1000),
            std::string("<root idx=\"1\" type=\"struct\" size=\"1 1\">\n") + k_sample_body +
                "</root>\n");

  // Form 1 names the top element by default_element_name instead of "root" and gives it no version
  // attribute.
  const std::string top = std::string("<") + Velk::props::xml::default_element_name +
                          " idx=\"1\" type=\"struct\" size=\"1 1\">\n";
  const std::string bottom = std::string("</") + Velk::props::xml::default_element_name + ">\n";
  EXPECT_EQ(velk_export_xml(tree, 1), "<?xml version=\"1.0\" standalone=\"yes\" ?>\n"
                                      "<LVData>\n"
                                      "    <Version>8.2.1</Version>\n" +
                                          indented(top + k_sample_body + bottom) +
                                          "</LVData>\n");
  // With 0x1000 the declaration, the LVData element and the Version line all go, and with them the
  // extra indentation.
  EXPECT_EQ(velk_export_xml(tree, 1 | 0x1000), top + k_sample_body + bottom);

  // A structure has no text.
  try {
    velk_export_xml(tree, 3);
    FAIL() << "form 3 of a structure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Text does not exists in the current element");
  }
  // Low bits 0 and 4 select no form and give an empty string, also together with 0x1000. In
  // 0x10002 the high bit is ignored and form 2 remains.
  for (int flags : {0, 4, 0x1000, 0x10002})
    EXPECT_EQ(velk_export_xml(tree, flags), flags == 0x10002 ? velk_export_xml(tree, 2) : "");
}

// The writer only reads: the string array keeps its user bits, and a content shared with
// another value is left alone.
TEST(XmlExport, LeavesTheTreeUnchanged) {
  const OProp tree = sample_tree();
  // Shares the content, so a writer that changed it in place would show up through this second
  // value too.
  const OProp shared = tree;
  const std::string first = velk_export_xml(tree, 2);
  EXPECT_EQ(velk_export_xml(tree, 2), first);
  const OProp* names = tree.getp("names");
  ASSERT_NE(names, nullptr);
  // The exported text says userbits 1 for this array, so a 0 here proves that the bit was set in
  // the text alone.
  EXPECT_EQ(names->get_arr(true)->userbits, 0u);
  EXPECT_EQ(shared.get<OPropstruct>().find("names")->second.get_arr(true)->userbits, 0u);
}

// One row is used twice: text is the complete output of form 3, type is searched for in the root
// element of form 2.
struct ScalarCase {
  OProp value;
  const char* text;   // form 3
  const char* type;
};

TEST(XmlExport, NumberTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles carry up to 17 significant digits, enough to read back the same value, so 0.1 becomes
  // 0.10000000000000001. A float is widened first: 0.1f gives 0.10000000149011612. The smallest
  // int32 and int64 are written as a subtraction because their positive counterparts do not fit
  // the signed type.
  const ScalarCase cases[] = {
      {OProp(1.5), "1.5", "double"},
      {OProp(0.1), "0.10000000000000001", "double"},
      {OProp(100.0), "100", "double"},
      {OProp(1e20), "1e+20", "double"},
      {OProp(-0.0), "-0", "double"},
      {OProp(0.1f), "0.10000000149011612", "single"},
      {OProp(std::numeric_limits<float>::infinity()), "Inf", "single"},
      {OProp(-inf), "-Inf", "double"},
      {OProp(std::nan("")), "NaN", "double"},
      {OProp(std::complex<double>(1, -2.5)), "(1,-2.5)", "cplx_double"},
      {OProp(std::complex<float>(0.5f, inf)), "(0.5,Inf)", "cplx_single"},
      {OProp(static_cast<signed char>(-3)), "-3", "int8"},
      {OProp(static_cast<unsigned char>(200)), "200", "uint8"},
      {OProp(static_cast<unsigned short>(65535)), "65535", "uint16"},
      {OProp(static_cast<short>(-32768)), "-32768", "int16"},
      {OProp(4294967295u), "4294967295", "uint32"},
      {OProp(-2147483647 - 1), "-2147483648", "int32"},
      {OProp(18446744073709551615ul), "18446744073709551615", "uint64"},
      {OProp(-9223372036854775807l - 1), "-9223372036854775808", "int64"},
      {OProp(true), "1", "logical"},
      {OProp(false), "0", "logical"},
      {OProp(velk_EMPTY()), "", "empty"},
      {OProp(OPropstring(L"")), "", "char"},
      {OProp(OPropstring(L"h\u00e9 \U0001F600")), "h\xc3\xa9 \xf0\x9f\x98\x80", "char"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velk_export_xml(c.value, 3), c.text);
    const std::string root = velk_export_xml(c.value, 2);
    EXPECT_NE(root.find(std::string("type=\"") + c.type + "\""), std::string::npos) << root;
  }
  EXPECT_EQ(velk_export_xml(OProp(1.5), 2),
            "<root idx=\"1\" type=\"double\" size=\"1 1\" oprop_version=\"1\">1.5</root>\n");
}

TEST(XmlExport, Shapes) {
  EXPECT_EQ(velk_export_xml(OProp(), 2),
            "<root idx=\"1\" isempty=\"1\" type=\"cell\" size=\"0 0\" oprop_version=\"1\" />\n");
  // Unlike the unset value above, which becomes a closed cell element of size 0 0, velk_EMPTY has
  // a type of its own, size 1 1 and an empty text.
  EXPECT_EQ(velk_export_xml(OProp(velk_EMPTY()), 2),
            "<root idx=\"1\" type=\"empty\" size=\"1 1\" oprop_version=\"1\"></root>\n");
  // Strings count wide characters; the empty string is 0 by 0.
  EXPECT_EQ(velk_export_xml(OProp(OPropstring(L"ab\u00e9\U0001F600")), 2 | 0x1000),
            "<root idx=\"1\" type=\"char\" size=\"1 4\">ab\xc3\xa9\xf0\x9f\x98\x80</root>\n");
  EXPECT_EQ(velk_export_xml(OProp(OPropstring()), 2 | 0x1000),
            "<root idx=\"1\" type=\"char\" size=\"0 0\"></root>\n");

  // Value arrays: "isarr" only for one element; no stored dimensions give 1 by n.
  EXPECT_EQ(velk_export_xml(OProp(OProparray<double>{2.5}), 2 | 0x1000),
            "<root idx=\"1\" isarr=\"1\" userbits=\"0\" type=\"double\" size=\"1 1\">2.5</root>\n");
  EXPECT_EQ(velk_export_xml(OProp(OProparray<double>{1, 2}), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"0\" type=\"double\" size=\"1 2\">1 2</root>\n");
  EXPECT_EQ(velk_export_xml(OProp(OProparray<int>()), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"0\" type=\"int32\" size=\"0 0\"></root>\n");
  // Stored dimensions are written even without elements: 0 by 3 stays "0 3", while the int array
  // above, which has none stored, gives "0 0".
  OProparray<unsigned char> empty_rows;
  empty_rows.set_size({0, 3}, OProparrayBase::reshape_checked);
  EXPECT_EQ(velk_export_xml(OProp(empty_rows), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"0\" type=\"uint8\" size=\"0 3\"></root>\n");
  // Eight elements for 2 * 2 * 2. The text lists them in storage order, with nothing to mark where
  // a row or page ends; the size attribute alone carries the shape.
  OProparray<double> cube{std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 0, 1, 2, 3, 4};
  cube.set_size({2, 2, 2}, OProparrayBase::reshape_checked);
  // The top bit is set, so the value lies above the int64 range and comes out right only if
  // written as unsigned: 18364758544493064720.
  cube.userbits = 0xfedcba9876543210u;
  EXPECT_EQ(velk_export_xml(OProp(cube), 3), "NaN Inf -Inf 0 1 2 3 4");
  EXPECT_EQ(velk_export_xml(OProp(cube), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"18364758544493064720\" type=\"double\" size=\"2 2 2\">"
            "NaN Inf -Inf 0 1 2 3 4</root>\n");
  EXPECT_EQ(velk_export_xml(OProp(OProparray<bool>{true, false}), 3), "1 0");

  // A struct array of one structure looks like a structure apart from its user bits.
  OProparray<OPropstruct> one(1);
  one[0].emplace_back("a", OProp(1));
  EXPECT_EQ(velk_export_xml(OProp(one), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"0\" type=\"struct\" size=\"1 1\">\n"
            "    <a idx=\"1\" type=\"int32\" size=\"1 1\">1</a>\n"
            "</root>\n");

  // Cell arrays number their items from 1, string arrays from 0.
  OProparray<OProp> cells{OProp(1.0), OProp(OPropstring(L"s"))};
  // A cell array keeps its bits as they are: 6 is written as 6, without the extra lowest bit that
  // string arrays get.
  cells.userbits = 6;
  EXPECT_EQ(velk_export_xml(OProp(cells), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"6\" type=\"cell\" size=\"1 2\">\n"
            "    <item idx=\"1\" type=\"double\" size=\"1 1\">1</item>\n"
            "    <item idx=\"2\" type=\"char\" size=\"1 1\">s</item>\n"
            "</root>\n");
  OProparray<OPropstring> strings{OPropstring(L"")};
  // Bit 63 is 9223372036854775808; with the lowest bit added for a string array the text ends in
  // 809. Neither bit may be lost to a signed or floating-point conversion.
  strings.userbits = 0x8000000000000000u;
  EXPECT_EQ(velk_export_xml(OProp(strings), 2 | 0x1000),
            "<root idx=\"1\" userbits=\"9223372036854775809\" type=\"cell\" size=\"1 1\">\n"
            "    <item idx=\"0\" type=\"char\" size=\"0 0\"></item>\n"
            "</root>\n");
}

// The size counts the characters before escaping: the first string has 9 of them, although its
// text is far longer.
TEST(XmlExport, Escaping) {
  // Control bytes as hexadecimal references; a reference already in the text keeps its '&'
  // escaped, so it reads back as written.
  EXPECT_EQ(velk_export_xml(OProp(OPropstring(L"a\nb\t<&>\"'")), 2 | 0x1000),
            "<root idx=\"1\" type=\"char\" size=\"1 9\">"
            "a&#x0A;b&#x09;&lt;&amp;&gt;&quot;&apos;</root>\n");
  EXPECT_EQ(velk_export_xml(OProp(OPropstring(L"&#x41;")), 2 | 0x1000),
            "<root idx=\"1\" type=\"char\" size=\"1 6\">&amp;#x41;</root>\n");
  // Form 3 is the text itself.
  EXPECT_EQ(velk_export_xml(OProp(OPropstring(L"a<b\n")), 3), "a<b\n");
  // Member names are written as they are, up to a zero byte; an empty one as "item".
  OProp tree;
  tree["odd-name"] = OProp(1);
  EXPECT_NE(velk_export_xml(tree, 2).find("<odd-name idx=\"1\""), std::string::npos);
  OProp odd;
  // Both lengths are given because a plain literal would end at the zero. The name is cut there to
  // "a<", while the value keeps all 3 characters and writes the zero as a reference.
  odd.set<OPropstruct>().emplace_back(std::string("a<\0b", 4), OProp(OPropstring(std::wstring(L"x\0y", 3))));
  odd.set<OPropstruct>().emplace_back("", OProp(2));
  EXPECT_EQ(velk_export_xml(odd, 2 | 0x1000),
            "<root idx=\"1\" type=\"struct\" size=\"1 1\">\n"
            "    <a< idx=\"1\" type=\"char\" size=\"1 3\">x&#x00;y</a<>\n"
            "    <item idx=\"1\" type=\"int32\" size=\"1 1\">2</item>\n"
            "</root>\n");
}

// Form 3 throws for an unset value, a scalar cell, a cell array and a string array, whereas
// velk_EMPTY and empty strings give an empty text.
TEST(XmlExport, ValuesWithoutText) {
  OProp cell;
  cell.set<OProp>() = OProp(1);
  for (const OProp& v : {OProp(), cell, OProp(OProparray<OProp>{OProp(1)}),
                         OProp(OProparray<OPropstring>{OPropstring(L"a")})})
    EXPECT_THROW(velk_export_xml(v, 3), Velk::props::xml::Error);
}

// Trees nested by assignment far deeper than any reader builds: the walk keeps its own
// stack, and text nested deeper than the reader accepts is refused instead of written.
TEST(XmlExport, DeepTrees) {
  // Builds from the inside out, moving the finished part into a new outer structure, so no level
  // copies the tree below it. With n levels the 7 ends up inside n + 1 nested elements.
  auto nested = [](int levels) {
    OProp p(7);
    for (int i = 0; i < levels; ++i) {
      OProp outer;
      outer.set<OPropstruct>().emplace_back("a", std::move(p));
      p = std::move(outer);
    }
    return p;
  };
  const OProp deep = nested(200000);
  const std::string too_deep =
      "Property tree too deep for xml: elements nested deeper than 1024 levels.";
  for (int flags : {1, 2, 1 | 0x1000})
    EXPECT_EQ(test_support::error_of([&] { velk_export_xml(deep, flags); }), too_deep);
  // Form 3 looks at the top element alone, so it reports the structure there and not the depth.
  EXPECT_EQ(test_support::error_of([&] { velk_export_xml(deep, 3); }),
            "Text does not exists in the current element");
  EXPECT_EQ(velk_export_xml(deep, 0), "");
  // At the limit: 1023 structures and the value in 1024 nested elements.
  const std::string text = velk_export_xml(nested(1023), 2);
  // The root is level 1 and the value level 1024. A level adds four spaces below the root, hence 4
  // * 1023 = 4092 spaces before the innermost element.
  EXPECT_NE(text.find(std::string(4 * 1023, ' ') + "<a idx=\"1\" type=\"int32\" size=\"1 1\">7</a>\n"),
            std::string::npos);
  // The same tree fails in form 1, because the LVData element around it makes 1025 levels.
  EXPECT_EQ(test_support::error_of([&] { velk_export_xml(nested(1023), 1); }), too_deep);
  // The reader has to accept the deepest text the writer lets through, so the two limits must stay
  // equal or the writer's be the lower one.
  EXPECT_NO_THROW(Velk::props::xml::Document{text});
}

}  // namespace

/*
 * Checks that trees written with velk_export_xml come back unchanged through velk_import_xml, and
 * pins what hand-written XML reads to or fails with. Most cases take one path: root wraps
 * attributes and content in a versioned top element, import2 reads that text with flags 0, and the
 * resulting OProp or the whole error text is compared. rich_tree supplies the round-trip input.
 * Error texts are compared whole, including the location path, so rewording a message in the
 * reader breaks cases here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "VelkIo/props/compare.hpp"
#include "VelkIo/props/member_index.hpp"
#include "VelkIo/props/xml.hpp"
#include "VelkIo/props/xml_parser.hpp"
#include "support/error_text.hpp"

namespace {

using Velk::props::is_equal;

// Attributes and content go in raw, so a caller must write references and escapes itself. The
// version attribute is what lets the text be recognised with flags 0. For example
// root("type=\"int32\"", "4") gives a root element with version 1 and type int32 around the text
// 4. With no content the start and end tags are still written separately, never as a self-closed
// element.
std::string root(const std::string& attributes, const std::string& content = "") {
  return "<root oprop_version=\"1\" " + attributes + ">" + content + "</root>";
}

using test_support::error_of;

// Flags 0 leave the form to be found from the text, so the text must carry a version attribute or
// the LVData wrapper; a bare element would fail before its content is looked at.
OProp import2(const std::string& text) { return velk_import_xml(text, 0); }

// A tree with every kind of node, user bits on the arrays and awkward texts.
OProp rich_tree() {
  OProp tree;
  OPropstruct& s = tree.set<OPropstruct>();
  s.emplace_back("gain", OProp(0.1));
  // The smallest positive double. With the next member, the lowest finite double, it fails the
  // comparison if the text loses digits or the reader flushes subnormals to zero.
  s.emplace_back("tiny", OProp(5e-324));
  s.emplace_back("big", OProp(-1.7976931348623157e308));
  s.emplace_back("f", OProp(0.1f));
  s.emplace_back("u64", OProp(18446744073709551615ul));
  // The lowest 64-bit value is built as -(2^63 - 1) - 1 because 2^63 itself does not fit a signed
  // 64-bit literal before the minus is applied.
  s.emplace_back("i64", OProp(-9223372036854775807l - 1));
  s.emplace_back("i8", OProp(static_cast<signed char>(-128)));
  s.emplace_back("u8", OProp(static_cast<unsigned char>(255)));
  s.emplace_back("u16", OProp(static_cast<unsigned short>(65535)));
  s.emplace_back("i16", OProp(static_cast<short>(-32768)));
  s.emplace_back("u32", OProp(4294967295u));
  s.emplace_back("yes", OProp(true));
  s.emplace_back("z", OProp(std::complex<float>(1.5f, -0.25f)));
  // The string holds the six characters of a reference, not the letter A. It survives only if the
  // writer escapes the ampersand; otherwise it would be decoded on reading. The outer spaces, the
  // newline and the tab must come back as well.
  s.emplace_back("text", OProp(OPropstring(L"  two\nlines\t&#x41; <tag> \u00e9\U0001F600 ")));
  s.emplace_back("none", OProp());
  // Eight elements match the 2 by 2 by 2 shape set next; a checked reshape needs the product of
  // the dimensions to equal the element count.
  OProparray<double> cube{0.5, -1, 2, 1e300, 4, 5, 6, 7};
  cube.set_size({2, 2, 2}, OProparrayBase::reshape_checked);
  cube.userbits = 0xfedcba9876543210u;  // all 64 bits travel
  s.emplace_back("cube", OProp(cube));
  OProparray<std::complex<double>> zs{{1, 2}, {-3, 4.5}};
  zs.userbits = 2;
  s.emplace_back("zs", OProp(zs));
  OProparray<bool> bits{true, true, false};
  bits.set_size({3, 1}, OProparrayBase::reshape_checked);
  s.emplace_back("bits", OProp(bits));
  // One element in an array must not collapse to a scalar on the way; the round-trip test asks for
  // its 1 by 1 shape.
  s.emplace_back("one", OProp(OProparray<signed char>{-7}));
  s.emplace_back("empty_array", OProp(OProparray<float>()));
  // The user bits are set to 4, without bit 0. After a round trip they read 5, which is 4 with the
  // string-array mark added.
  OProparray<OPropstring> names{OPropstring(L"a b"), OPropstring(L""), OPropstring(L"c")};
  names.userbits = 4;
  s.emplace_back("names", OProp(names));
  OProp inner;
  inner["deep"]["er"] = OProp(OPropstring(L"x"));
  OProparray<OProp> cells{OProp(1), inner, OProp(), OProp(OProparray<int>{1, 2, 3})};
  cells.set_size({2, 2}, OProparrayBase::reshape_checked);
  s.emplace_back("cells", OProp(cells));
  // Each structure gets the same two members, since the reader refuses struct arrays whose
  // structures differ in their members. The first one, with i = 0, has an empty tag, so an empty
  // string inside a struct array is covered too.
  OProparray<OPropstruct> pts(4);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    pts[i].emplace_back("x", OProp(static_cast<double>(i)));
    pts[i].emplace_back("tag", OProp(OPropstring(std::wstring(i, L'q'))));
  }
  pts.set_size({2, 2}, OProparrayBase::reshape_checked);
  s.emplace_back("pts", OProp(pts));
  OProp cell;
  // Each set call yields the newly made inner value, so the assignment lands two cells down and
  // 2.5 sits inside a cell inside a cell.
  cell.set<OProp>().set<OProp>() = OProp(2.5);  // a cell holding a cell
  s.emplace_back("box", cell);
  return tree;
}

// Both results are dereferenced unchecked, so the path must name a member that exists and holds an
// array.
std::uint64_t userbits_at(const OProp& tree, const std::string& path) {
  return tree.getp(path)->get_arr(true)->userbits;
}

// Writes the same tree in each form and reads it back, once with the form found from the text
// where that is possible and once with it named. User bits, shapes and the empty member are
// asserted beside the tree comparison, so a loss in one of them shows up by itself.
TEST(XmlImport, RoundTripInEveryForm) {
  const OProp tree = rich_tree();
  // Pairs writer flags with reader flags. Adding 0x1000 to the writer flags drops the marks that
  // recognition relies on, so those rows name the form when reading; the last row uses 3, which
  // takes an element without any mark.
  struct Form {
    int write;
    int read;
  } const forms[] = {{2, 0}, {2, 2}, {1, 0}, {1, 1}, {2 | 0x1000, 2}, {1 | 0x1000, 1},
                     {1 | 0x1000, 3}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.write);
    const OProp back = velk_import_xml(velk_export_xml(tree, form.write), form.read);
    EXPECT_TRUE(is_equal(tree, back));
    EXPECT_EQ(userbits_at(back, "cube"), 0xfedcba9876543210u);
    EXPECT_EQ(userbits_at(back, "zs"), 2u);
    // String arrays are marked by bit 0, which they keep.
    EXPECT_EQ(back.getp("names")->get_id(), velk_dt_char | velk_dt_array_flag);
    EXPECT_EQ(userbits_at(back, "names"), 5u);
    EXPECT_EQ(back.getp("one")->get_arr(true)->get_size(true), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(back.getp("bits")->get_arr(true)->get_size(true), (std::vector<std::size_t>{3, 1}));
    EXPECT_FALSE(back.getp("none")->has_content());
  }
  // Without a wrapper or version the form must be named.
  for (int flags : {1 | 0x1000, 2 | 0x1000})
    EXPECT_EQ(error_of([&] { velk_import_xml(velk_export_xml(tree, flags), 0); }),
              "Could not determine xml format.");
}

TEST(XmlImport, RoundTripOfNonFiniteValues) {
  OProparray<double> v{std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()};
  // NaN is unequal even to itself, so a tree comparison cannot serve here and the elements are
  // checked one by one.
  const OProp back = import2(velk_export_xml(OProp(v), 2));
  const auto& r = back.get<OProparray<double>>();
  // An assertion that ends the test, because the lines below index three elements.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r[2], -std::numeric_limits<double>::infinity());
}

// Pins how the reader flags and the marks in the text work together. Flags 0 need a mark, 1 takes
// the LVData wrapper, 2 takes the versioned element, and 3 takes the top element as it stands. A
// wrapper without a Version child is therefore unrecognised with 0 but read with 1, and an element
// of version 2 is refused with 2 while one of version -1 is read with 3.
TEST(XmlImport, FormRecognition) {
  // Has no version attribute, so it is unrecognised alone and readable inside the wrapper. Its
  // size of 1 by 1 without "isarr" makes a scalar, which is why the cases can fetch a plain int.
  const std::string value = "<v idx=\"1\" type=\"int32\" size=\"1 1\">5</v>";
  const std::string lvdata = "<?xml version=\"1.0\"?><LVData><Version>8.2.1</Version>" + value +
                             "</LVData>";
  struct Case {
    std::string text;
    int flags;
    const char* error;  // null: reads the int32 5
  } const cases[] = {
      {lvdata, 0, nullptr},
      {lvdata, 1, nullptr},
      {"<!-- c --><LVData><Version>x</Version>" + value + "<ignored/></LVData>", 0, nullptr},
      {lvdata, 2, "Specified format does not match the xml string."},
      {"<LVData><Version/>" + value + "</LVData>", 0,
       "Text does not exists in the current element"},
      {"<LVData><Version>8</Version></LVData>", 0, "Element 'Version' has no next sibling element."},
      {"<LVData/>", 0, "Element 'LVData' has no child element."},
      {"<LVData>" + value + "</LVData>", 0, "Could not determine xml format."},
      {"<LVData>" + value + "</LVData>", 1, nullptr},
      {"<r oprop_version=\"1\" type=\"int32\">5</r>", 0, nullptr},
      {"<r oprop_version=\"1\" type=\"int32\">5</r>", 2, nullptr},
      {"<r oprop_version=\"1\" type=\"int32\">5</r>", 1,
       "Specified format does not match the xml string."},
      {"<r oprop_version=\"2\" type=\"int32\">5</r>", 2, "Xml input of newer version than library."},
      {"<r oprop_version=\"x\" type=\"int32\">5</r>", 0,
       "Could not convert \"x\" to target type"},
      {"<r oprop_version=\"0\" xml_tb_version=\"x\" type=\"int32\">5</r>", 0, nullptr},
      {"<r xml_tb_version=\"\" type=\"int32\">5</r>", 0, "Could not determine xml format."},
      {"<r oprop_version=\"-1\" type=\"int32\">5</r>", 3, nullptr},
      {value, 0, "Could not determine xml format."},
      {value, 3, nullptr},
      {value, 0x10003, nullptr},
      {"", 0, "Error parsing xml.\nError document empty. (line 0, column 0)"},
      {"5", 3, "Error parsing xml.\nError document empty. (line 0, column 0)"},
      {"<!-- only -->", 3, "The document holds no element."},
      {"<a><b></a>", 3, "Error parsing xml.\nError reading end tag. (line 1, column 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error) {
      EXPECT_EQ(velk_import_xml(c.text, c.flags).get<int>(), 5);
    } else {
      // The expected text is compared by content with the whole message, so the line and column of
      // parse faults are fixed as well.
      EXPECT_EQ(error_of([&] { velk_import_xml(c.text, c.flags); }), c.error);
    }
  }
}

// Pins the message together with the path to the element at which reading stopped, the names
// joined by dots from the top element down. A fault seen at a child names that child; one seen
// only after the children, such as a struct array of two with members for just one, names the
// parent.
TEST(XmlImport, LocatedErrors) {
  // Leaves root and pts open, so each case has to append the members and both end tags. The size
  // asks for two structures, which the idx values 1 and 2 have to fill with the same members.
  const std::string pts_head = "<root oprop_version=\"1\" type=\"struct\"><pts type=\"struct\" size=\"1 2\">";
  // The location can be the last child read rather than the parent: two items for a size of 1 by 3
  // are reported at root.item, and complex parts of unlike type at root.im, while a missing
  // imaginary part is reported at root. Numbers separated by commas or by bare newlines do not
  // count as further elements, so they fail the size check.
  struct Case {
    std::string text;
    const char* error;
  } const cases[] = {
      {root("type=\"foo\""), "Unknown type 'foo' in xml string.\nLocation:\nroot"},
      {root(""), "Unknown type '' in xml string.\nLocation:\nroot"},
      {root("type=\"none\""), "Unknown type 'none' in xml string.\nLocation:\nroot"},
      // Attribute text repeated in a message shows its control bytes escaped.
      {root("type=\"a&#x1B;[2J\""), "Unknown type 'a\\x1B[2J' in xml string.\nLocation:\nroot"},
      {root("type=\"double\" size=\"1 2\" userbits=\"x&#1;\"", "1 2"),
       "Could not convert \"x\\x01\" to target type\nLocation:\nroot"},
      {root("type=\"int32\" size=\"1 3\"", "1 2"),
       "Invalid array shape: Size does not match number of elements.\nLocation:\nroot"},
      {root("type=\"int32\" size=\"1 3\"", "1, 2, 3"),
       "Invalid array shape: Size does not match number of elements.\nLocation:\nroot"},
      {root("type=\"int32\" size=\"1 3\"", "1\n2\n3"),
       "Invalid array shape: Size does not match number of elements.\nLocation:\nroot"},
      {root("type=\"empty\" isarr=\"1\""),
       "Type mismatch: expected 'array' type.\nLocation:\nroot"},
      {"<root oprop_version=\"1\" type=\"double\"/>",
       "Text does not exists in the current element\nLocation:\nroot"},
      {root("type=\"double\" size=\"1 2\" userbits=\"x\"", "1 2"),
       "Could not convert \"x\" to target type\nLocation:\nroot"},
      {root("type=\"cell\" isempty=\"true\""),
       "Could not convert \"true\" to target type\nLocation:\nroot"},
      {root("type=\"struct\"", "<a type=\"double\">1</a><a type=\"char\">x</a>"),
       "Type mismatch: found double, expected char\nLocation:\nroot.a"},
      {root("type=\"struct\"", "<a:b type=\"double\">1</a:b>"),
       "Invalid property path 'a:b': Path contains invalid struct member name 'a:b'.\n"
       "Location:\nroot"},
      {pts_head + "<x idx=\"1\" type=\"uint8\">3</x><x idx=\"1\" type=\"uint8\">4</x></pts></root>",
       "Invalid struct array.\nLocation:\nroot.pts.x"},
      {pts_head + "<x idx=\"1\" type=\"uint8\">3</x><y idx=\"2\" type=\"uint8\">4</y></pts></root>",
       "Invalid struct array.\nLocation:\nroot.pts.x"},
      {pts_head + "<x idx=\"1\" type=\"uint8\">3</x></pts></root>",
       "Invalid struct array.\nLocation:\nroot.pts"},
      // A repeated name makes one member of two: the second structure ends with fewer
      // members than the first, which no text the writer writes could say.
      {"<root oprop_version=\"1\" type=\"struct\" size=\"2 1\"><a idx=\"1\" type=\"single\">5</a>"
       "<b idx=\"1\" type=\"uint64\">1</b><a idx=\"2\" type=\"empty\"/><a idx=\"2\" type=\"empty\"/>"
       "</root>",
       "Invalid struct array.\nLocation:\nroot.a"},
      {pts_head + "<x idx=\"1\" type=\"uint8\">3</x><y idx=\"1\" type=\"uint8\">4</y>"
                  "<x idx=\"2\" type=\"uint8\">5</x><x idx=\"2\" type=\"uint8\">6</x></pts></root>",
       "Invalid struct array.\nLocation:\nroot.pts.x"},
      {pts_head + "<x idx=\"1\" type=\"uint8\">3</x><x type=\"uint8\">4</x></pts></root>",
       "Attribute 'idx' does not exist\nLocation:\nroot.pts.x"},
      {pts_head + "<x idx=\"one\" type=\"uint8\">3</x><x type=\"uint8\">4</x></pts></root>",
       "Could not convert \"one\" to target type\nLocation:\nroot.pts"},
      {root("type=\"cell\" size=\"1 3\"", "<item type=\"int8\">1</item><item type=\"int8\">2</item>"),
       "Invalid array shape: Size does not match number of elements.\nLocation:\nroot.item"},
      {root("type=\"complex\"", "<re type=\"double\">1</re>"),
       "Malformed 'complex' element.\nLocation:\nroot"},
      {root("type=\"complex\"", "<re type=\"cell\" isempty=\"1\"/><im type=\"cell\" isempty=\"1\"/>"),
       "Invalid type in 'complex' element.\nLocation:\nroot.im"},
      {root("type=\"complex\"", "<re type=\"int32\">1</re><im type=\"int32\">2</im>"),
       "Invalid type in 'complex' element.\nLocation:\nroot.im"},
      {root("type=\"complex\"", "<re type=\"double\">1</re><im type=\"single\">2</im>"),
       "Real and imaginary part have different types in 'complex' element.\nLocation:\nroot.im"},
      {root("type=\"complex\"", "<re type=\"double\">1</re><im type=\"cell\" isempty=\"1\"/>"),
       "Real and imaginary part have different types in 'complex' element.\nLocation:\nroot.im"},
      {root("type=\"complex\"",
            "<re type=\"double\" size=\"1 2\">1 2</re><im type=\"double\" size=\"1 3\">1 2 3</im>"),
       "Malformed 'complex' element.\nLocation:\nroot.im"},
      {"<?xml version=\"1.0\"?><LVData><Version>8.2.1</Version><v type=\"x\"/></LVData>",
       "Unknown type 'x' in xml string.\nLocation:\nLVData.v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { import2(c.text); }), c.error);
  }
}

TEST(XmlImport, ScalarTexts) {
  // Puts the text into a top element of the given type without a size, so the value is read as a
  // scalar.
  auto read = [](const std::string& type, const std::string& text) {
    return import2(root("type=\"" + type + "\"", text));
  };
  // Text that is no number gives 0 without an error. Otherwise leading white space is skipped and
  // reading stops at the first character that does not fit, so "  2.5e1xyz" gives 25.
  EXPECT_EQ(read("double", "abc").get<double>(), 0.0);
  EXPECT_EQ(read("double", "  2.5e1xyz").get<double>(), 25.0);
  EXPECT_EQ(read("double", "Infinity").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read("double", "-Inf").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(read("single", "NaN").get<float>()));
  // Out-of-range text gives 0 in both directions, not infinity for the large one. A subnormal such
  // as 1e-310 is still in range and is kept.
  EXPECT_EQ(read("double", "1e400").get<double>(), 0.0);
  EXPECT_EQ(read("double", "1e-400").get<double>(), 0.0);
  EXPECT_EQ(read("double", "1e-310").get<double>(), 1e-310);
  // The digits are those of 0.1f widened to double, and they must narrow back to exactly the same
  // float.
  EXPECT_EQ(read("single", "0.10000000149011612").get<float>(), 0.1f);
  // The 8-bit types and uint16 wrap: 300 - 256 = 44, -129 + 256 = 127 and -1 + 65536 = 65535. The
  // int16 case differs, because 40000 is out of range there and gives 0 instead of a wrapped
  // value.
  EXPECT_EQ(read("uint8", "300").get<unsigned char>(), 44);
  EXPECT_EQ(read("int8", "-129").get<signed char>(), 127);
  EXPECT_EQ(read("uint16", "-1").get<unsigned short>(), 65535);
  EXPECT_EQ(read("int16", "40000").get<short>(), 0);
  EXPECT_EQ(read("uint64", "18446744073709551615").get<unsigned long>(), 18446744073709551615ul);
  EXPECT_EQ(read("int64", "+12 13").get<long>(), 12);
  EXPECT_EQ(read("int32", "x").get<int>(), 0);
  EXPECT_EQ(read("logical", "1").get<bool>(), true);
  EXPECT_EQ(read("logical", "0").get<bool>(), false);
  // Follows stream extraction of a bool: a number other than 0 or 1 fails but stores true, and
  // text that is no number stores false.
  EXPECT_EQ(read("logical", "7").get<bool>(), true);
  EXPECT_EQ(read("logical", "no").get<bool>(), false);
  EXPECT_EQ(read("cplx_double", " (1,-2.5)").get<std::complex<double>>(),
            std::complex<double>(1, -2.5));
  // The semicolon makes the text unreadable, so the value keeps its starting state, zero in both
  // parts.
  EXPECT_EQ(read("cplx_single", "(1;2)").get<std::complex<float>>(), std::complex<float>());
  // White space only is no text; other spaces and references are kept.
  EXPECT_EQ(read("char", "   ").get<OPropstring>(), L"");
  EXPECT_EQ(read("char", " a &#x0A;b&#65; ").get<OPropstring>(), L" a \nbA ");
  // References are decoded once only. The ampersand that results does not start a new reference
  // with the characters after it.
  EXPECT_EQ(read("char", "&amp;#x41;").get<OPropstring>(), L"&#x41;");
  // "char" is a string whatever "size" and "isarr" say.
  EXPECT_EQ(import2(root("type=\"char\" size=\"3 3\" isarr=\"1\"", "ab")).get<OPropstring>(), L"ab");
  // An empty value reads as nothing.
  EXPECT_FALSE(import2(root("type=\"empty\"")).has_content());
  // A complex type over uint8 reads as nothing and raises no error, unlike a wholly unknown name
  // such as "foo".
  EXPECT_FALSE(import2(root("type=\"cplx_uint8\"", "1")).has_content());
}

TEST(XmlImport, UnreadableTextKeepsSomeValues) {
  // A repeated member is read into the first: 8-bit and complex values keep what they
  // held when the second text cannot be read, other numbers become 0, logicals follow
  // stream extraction.
  auto twice = [](const std::string& type, const std::string& first, const std::string& second) {
    // Both elements need the same type, because a repeated member of another type is refused as a
    // type mismatch. With equal types the second text is read over the value the first one left.
    const OProp s = import2(root("type=\"struct\"", "<m type=\"" + type + "\">" + first +
                                                          "</m><m type=\"" + type + "\">" + second +
                                                          "</m>"));
    // The structure dies when the lambda returns and getp points into it, so the member is copied
    // out to a value the caller owns.
    return std::make_unique<OProp>(*s.getp("m"));
  };
  // The first text leaves 9 and the unreadable second one does not touch it. The int32 case below
  // starts the same way but ends at 0.
  EXPECT_EQ(twice("uint8", "9", "x")->get<unsigned char>(), 9);
  EXPECT_EQ(twice("int8", "-9", "x")->get<signed char>(), -9);
  EXPECT_EQ(twice("cplx_double", "(1,2)", "3")->get<std::complex<double>>(),
            std::complex<double>(1, 2));
  EXPECT_EQ(twice("int32", "9", "x")->get<int>(), 0);
  EXPECT_EQ(twice("double", "9", "x")->get<double>(), 0.0);
  EXPECT_EQ(twice("logical", "1", "x")->get<bool>(), false);
}

TEST(XmlImport, ArraysAndSizes) {
  auto shape = [](const OProp& p) { return p.get_arr(true)->get_size(false); };
  using Dims = std::vector<std::size_t>;
  // Repeated and trailing spaces in a size are harmless. Only spaces separate dimensions: at a
  // comma or a tab reading stops, so "2,3" is the single dimension 2, and the two elements in the
  // text match it.
  EXPECT_EQ(shape(import2(root("type=\"int32\" size=\"2  3 \"", "1 2 3 4 5 6"))), (Dims{2, 3}));
  EXPECT_EQ(shape(import2(root("type=\"int32\" size=\"2,3\"", "1 2"))), (Dims{2}));
  EXPECT_EQ(shape(import2(root("type=\"int32\" size=\"2\t3\"", "1 2"))), (Dims{2}));
  EXPECT_EQ(shape(import2(root("type=\"int32\" size=\"1 1 1\"", "4"))), (Dims{1, 1, 1}));
  // "isarr" with any value makes 1 by 1 an array; no "size" is a scalar.
  EXPECT_TRUE(import2(root("type=\"int32\" size=\"1 1\" isarr=\"0\"", "4")).is_array());
  EXPECT_FALSE(import2(root("type=\"int32\"", "4")).is_array());
  // Elements: spaces between them, leading white space before each.
  EXPECT_EQ(import2(root("type=\"double\" size=\"1 3\"", "1  \n2 Inf")).get<OProparray<double>>(),
            (std::vector<double>{1, 2, std::numeric_limits<double>::infinity()}));
  // Elements wrap as 8-bit scalars do: 256 becomes 0 and -1 becomes 255.
  EXPECT_EQ(import2(root("type=\"uint8\" size=\"1 2\"", "256 -1")).get<OProparray<unsigned char>>(),
            (std::vector<unsigned char>{0, 255}));
  EXPECT_EQ(import2(root("type=\"logical\" size=\"1 2\"", "1 0")).get<OProparray<bool>>(),
            (std::vector<bool>{true, false}));
  // An array is stricter than a scalar here: the element 2 is not taken as true, which leaves one
  // element too few for the size.
  EXPECT_EQ(error_of([] { import2(root("type=\"logical\" size=\"1 2\"", "1 2")); }),
            "Invalid array shape: Size does not match number of elements.\nLocation:\nroot");
  EXPECT_EQ(import2(root("type=\"cplx_single\" size=\"1 2\"", "(1,2) (3,-4)"))
                .get<OProparray<std::complex<float>>>(),
            (std::vector<std::complex<float>>{{1, 2}, {3, -4}}));
  // Negative user bits are stored sign-extended; all 64 bits are read.
  EXPECT_EQ(import2(root("type=\"int8\" size=\"1 2\" userbits=\"-2\"", "1 2")).get_arr(true)->userbits,
            0xfffffffffffffffeu);
  // The value is 2^32, which would become 0 if the bits went through a 32-bit type.
  EXPECT_EQ(import2(root("type=\"int8\" size=\"1 2\" userbits=\"4294967296\"", "1 2"))
                .get_arr(true)
                ->userbits,
            4294967296u);
  // The value is 2^64, one more than 64 bits can hold, and it is refused, not wrapped to 0.
  EXPECT_EQ(error_of([] {
              import2(root("type=\"int8\" size=\"1 2\" userbits=\"18446744073709551616\"", "1 2"));
            }),
            "Could not convert \"18446744073709551616\" to target type\nLocation:\nroot");
  // Dimensions whose product overflows are refused before anything is made of them.
  EXPECT_EQ(error_of([] {
              // Each factor is 2^32, so the product 2^64 would wrap to 0 in a 64-bit size. The
              // message is about the size vector itself, not about a mismatch with the element
              // count.
              import2(root("type=\"double\" size=\"4294967296 4294967296\"", "1"));
            }),
            "Invalid size vector in property array.\nLocation:\nroot");
}

TEST(XmlImport, CellsAndStringArrays) {
  // A cell array with bit 0 of its user bits (or "ischar") reads as a string array whose
  // strings are the first child node of each item.
  const OProp strings = import2(root("type=\"cell\" size=\"1 3\" userbits=\"3\"",
                                     "<item type=\"double\">1.5</item><item/><item><x/></item>"));
  EXPECT_EQ(strings.get<OProparray<OPropstring>>(),
            (std::vector<OPropstring>{L"1.5", L"", L"x"}));
  EXPECT_EQ(strings.get_arr(true)->userbits, 3u);
  // With "ischar" the given user bits 6 are not merged in: the result is 1, not 7.
  const OProp marked = import2(root("type=\"cell\" size=\"1 1\" ischar=\"1\" userbits=\"6\"",
                                    "<item>a</item>"));
  EXPECT_EQ(marked.get<OProparray<OPropstring>>()[0], L"a");
  EXPECT_EQ(marked.get_arr(true)->userbits, 1u);
  // A cell marked as holding one value must have it.
  EXPECT_EQ(error_of([] { import2(root("type=\"cell\" isnoarr=\"1\"")); }),
            "Element 'root' has no child element.\nLocation:\nroot");
  // An empty "isnoarr" is enough to mark the cell as holding one value, since its presence
  // decides.
  const OProp cell = import2(root("type=\"cell\" isnoarr=\"\"", "<item type=\"int16\">-5</item>"));
  EXPECT_EQ(cell.get<OProp>().get<short>(), -5);
}

TEST(XmlImport, Structures) {
  // Dotted names create nested structures; members keep their document order.
  const OProp s = import2(root("type=\"struct\"", "<b type=\"int32\">1</b><a.c type=\"int32\">2</a.c>"
                                                  "<a.d type=\"int32\">3</a.d>"));
  const auto& members = s.get<OPropstruct>();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(s.getp("a.d")->get<int>(), 3);
  // A second member of the same name and type overwrites the first.
  EXPECT_EQ(import2(root("type=\"struct\"", "<a type=\"int32\">1</a><a type=\"int32\">2</a>"))
                .get<OPropstruct>()
                .size(),
            1u);
  // Struct arrays: one structure is a plain structure; members may come in their own
  // order per structure; no structures when the size is 0.
  EXPECT_EQ(import2(root("type=\"struct\" userbits=\"0\"", "<a idx=\"1\" type=\"int32\">1</a>")).get_id(),
            velk_dt_struct);
  const OProp arr = import2(root(
      "type=\"struct\" size=\"2 1\" userbits=\"8\"",
      "<a idx=\"1\" type=\"int32\">1</a><b idx=\"1\" type=\"int32\">2</b>"
      "<b idx=\"2\" type=\"int32\">3</b><a idx=\"2\" type=\"int32\">4</a>"));
  const auto& structs = arr.get<OProparray<OPropstruct>>();
  ASSERT_EQ(structs.size(), 2u);
  // The second structure keeps its own order, b before a, as only the set of names has to agree
  // with the first.
  EXPECT_EQ(structs[1][0].first, "b");
  EXPECT_EQ(arr.get_arr(true)->userbits, 8u);
  EXPECT_EQ(arr.get_arr(true)->get_size(false), (std::vector<std::size_t>{2, 1}));
  // A size with no room for structures wins over the child element, whose content does not appear
  // in the result.
  EXPECT_EQ(import2(root("type=\"struct\" size=\"0 0\"", "<a idx=\"1\" type=\"int32\">1</a>"))
                .get<OProparray<OPropstruct>>()
                .size(),
            0u);
  // Structures without members: as many as the text could name.
  EXPECT_EQ(import2(root("type=\"struct\" size=\"1 3\"")).get<OProparray<OPropstruct>>().size(), 3u);
}

TEST(XmlImport, RefusesWhatTheTextCannotBack) {
  // A struct array without children may not ask for more structures than the text has
  // bytes (or 65536 for short texts).
  EXPECT_EQ(error_of([] { import2(root("type=\"struct\" size=\"100000 100000\"")); }),
            "Invalid struct array.\nLocation:\nroot");
  // 256 times 256 is exactly the 65536 allowed for a short text, and the next case, one structure
  // more, is refused.
  EXPECT_EQ(import2(root("type=\"struct\" size=\"256 256\"")).get_arr(true)->size(), 65536u);
  EXPECT_EQ(error_of([] { import2(root("type=\"struct\" size=\"1 65537\"")); }),
            "Invalid struct array.\nLocation:\nroot");
  EXPECT_EQ(error_of([] { import2(root("type=\"struct\" size=\"1 1000000000000\"")); }),
            "Invalid struct array.\nLocation:\nroot");
  // Nesting: elements deeper than the limit are refused before TinyXML sees them, trees
  // deeper than their own limit while they are read.
  auto nested = [](std::size_t depth) {
    std::string text = "<root oprop_version=\"1\" type=\"cell\" isnoarr=\"1\">";
    for (std::size_t i = 1; i < depth; ++i) text += "<i type=\"cell\" isnoarr=\"1\">";
    text += "<i type=\"double\">1</i>";
    for (std::size_t i = 1; i < depth; ++i) text += "</i>";
    return text + "</root>";
  };
  EXPECT_EQ(error_of([&] { import2(nested(1024)); }),
            "Error parsing xml.\nElements nested deeper than 1024 levels.");
  // The many opening brackets are no nesting: unknown markup runs to the next closing bracket, so
  // they all make up one node and no element is left.
  EXPECT_EQ(error_of([&] { import2(std::string(1000000, '<') + "a>"); }),
            "The document holds no element.");
  // No element is closed, yet the depth error comes first, because the limit is met long before
  // the end of the text.
  EXPECT_EQ(error_of([&] {
              std::string deep;
              for (int i = 0; i < 100000; ++i) deep += "<a>";
              import2(deep);
            }),
            "Error parsing xml.\nElements nested deeper than 1024 levels.");
  // The path in the message runs on through hundreds of levels, so only the first 65 characters
  // are compared, exactly the length of the expected text.
  EXPECT_EQ(error_of([&] { import2(nested(512)); }).substr(0, 65),
            "Property tree nested deeper than 512 levels.\nLocation:\nroot.i.i.i");
  // The deepest tree that is read is read again from every form it is written in.
  const OProp deepest = import2(nested(511));
  for (int form : {1, 2})
    EXPECT_TRUE(is_equal(velk_import_xml(velk_export_xml(deepest, form), 0), deepest));
  // Dotted member names count their levels too.
  const std::size_t limit = Velk::props::max_tree_depth;
  std::string dotted = "a";
  // One name plus 512 more makes 513 names in a single element. The limit on nested elements is
  // therefore not involved, and only the tree limit can refuse the text.
  for (std::size_t i = 0; i < limit; ++i) dotted += ".a";
  EXPECT_EQ(error_of([&] { import2(root("type=\"struct\"", "<" + dotted + " type=\"int8\">1</" +
                                                               dotted + ">")); }),
            "Property tree nested deeper than 512 levels.\nLocation:\nroot." + dotted);
}

}  // namespace

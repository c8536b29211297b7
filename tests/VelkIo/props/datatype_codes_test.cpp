/*
 * Checks the lookups between type codes, names, element sizes and C++ types. One table of cases
 * drives the forward test, from code to the rest, and the backward test, from name to code, so a
 * newly named code needs a row there and a higher count in the second test. Array codes get their
 * own list because each pairs with an array type. The last tests drive OTypemap, the two-way map,
 * through small maps filled by a callback.
 */
#include "VelkIo/props/datatype_codes.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <string>
#include <typeinfo>

#include "VelkIo/props/oprop.hpp"
#include "VelkIo/props/typemap.hpp"

namespace {

// "none" and typeid(void) are independent marks: code 1024 has no name but has a size and a type,
// while "cplx_int8" has a name but neither size nor type.
struct CodeCase {
  int code;
  const char* name;  // as velk_dt_get_name gives it
  std::size_t size;
  // A reference is enough, since type_info objects live until the program ends.
  const std::type_info& type;
};

// Complex codes are the element's code plus 0x40000000, so 64 becomes 0x40000040. Codes 16 and
// 2048 share unsigned int, so a type alone does not give back its code. The 8-byte rows for long
// need a platform with 64-bit long.
const CodeCase k_codes[] = {
    {0, "none", 0, typeid(void)},
    {1, "uint8", 1, typeid(unsigned char)},
    {2, "int8", 1, typeid(signed char)},
    {4, "uint16", 2, typeid(unsigned short)},
    {8, "int16", 2, typeid(short)},
    {16, "uint32", 4, typeid(unsigned int)},
    {32, "int32", 4, typeid(int)},
    {64, "single", 4, typeid(float)},
    {128, "double", 8, typeid(double)},
    {1024, "none", 3, typeid(_s_velk_RGB)},
    {2048, "none", 4, typeid(unsigned int)},
    {4096, "uint64", 8, typeid(unsigned long)},
    {8192, "int64", 8, typeid(long)},
    {0x4000, "cell", 0, typeid(OProp)},
    {0x8000, "struct", 0, typeid(OPropstruct)},
    {0x10000, "logical", 1, typeid(bool)},
    {0x20000, "char", 0, typeid(OPropstring)},
    {0x40000, "empty", 0, typeid(void)},
    {0x40000040, "cplx_single", 8, typeid(std::complex<float>)},
    {0x40000080, "cplx_double", 16, typeid(std::complex<double>)},
    {0x40000001, "cplx_uint8", 0, typeid(void)},
    {0x40000002, "cplx_int8", 0, typeid(void)},
    {0x40000004, "cplx_uint16", 0, typeid(void)},
    {0x40000008, "cplx_int16", 0, typeid(void)},
    {0x40000010, "cplx_uint32", 0, typeid(void)},
    {0x40000020, "cplx_int32", 0, typeid(void)},
    {0x40001000, "cplx_uint64", 0, typeid(void)},
    {0x40002000, "cplx_int64", 0, typeid(void)},
    {0x40010000, "cplx_logical", 0, typeid(void)},
    {0x40000000, "none", 0, typeid(void)},
    {12345, "none", 0, typeid(void)},
    {-1, "none", 0, typeid(void)},
};

TEST(DataTypeCodes, SizeNameAndTypeOfEveryCode) {
  for (const auto& c : k_codes) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(velk_dt_get_size(c.code), c.size);
    EXPECT_STREQ(velk_dt_get_name(c.code), c.name);
    EXPECT_TRUE(velk_dt_get_type(c.code) == c.type) << velk_dt_get_type(c.code).name();
    // Array codes: same name, no size.
    const int array = c.code | velk_dt_array_flag;
    // For -1 all bits are set already, so array equals the code itself and the row tests the same
    // input twice.
    EXPECT_STREQ(velk_dt_get_name(array), c.name);
    EXPECT_EQ(velk_dt_get_size(array), 0u);
  }
}

TEST(DataTypeCodes, ArrayCodesHaveArrayTypes) {
  const struct {
    // Unsigned, because values from 0x80000000 up do not fit an int and braces reject the
    // narrowing; the call below casts them back.
    unsigned code;
    const std::type_info& type;
  } cases[] = {
      {0x80000080u, typeid(OProparray<double>)},
      {0xC0000080u, typeid(OProparray<std::complex<double>>)},
      {0xC0000040u, typeid(OProparray<std::complex<float>>)},
      {0x80000800u, typeid(OProparray<unsigned int>)},
      {0x80000400u, typeid(OProparray<_s_velk_RGB>)},
      {0x80004000u, typeid(OProparray<OProp>)},
      {0x80008000u, typeid(OProparray<OPropstruct>)},
      {0x80020000u, typeid(OProparray<OPropstring>)},
      {0x80010000u, typeid(OProparray<bool>)},
      {0x80040000u, typeid(void)},
      {0x80000000u, typeid(void)},
      {0xC0000001u, typeid(void)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(velk_dt_get_type(static_cast<int>(c.code)) == c.type);
  }
}

TEST(DataTypeCodes, NamesMapBackToCodes) {
  int named = 0;
  for (const auto& c : k_codes) {
    // Several codes share "none", so it cannot map back to one of them.
    if (std::strcmp(c.name, "none") == 0) continue;
    ++named;
    EXPECT_EQ(velk_dt_from_name(c.name), c.code) << c.name;
    EXPECT_STREQ(velk_dt_get_name(velk_dt_from_name(c.name)), c.name);
  }
  EXPECT_EQ(named, 26);  // plus "none": the 27 names of the table
  // Names match by exact case and carry no array suffix. The result 0 is also the code of "none",
  // so a caller cannot tell an unknown name from it.
  for (const char* unknown : {"Double", "double[]", "", "none", "rgb", "cplx_char"})
    EXPECT_EQ(velk_dt_from_name(unknown), 0) << unknown;
  EXPECT_THROW(velk_dt_from_name(nullptr), std::logic_error);
}

TEST(DataTypeCodes, NamePointersStayValid) {
  const char* first = velk_dt_get_name(128);
  velk_dt_from_name("double");
  // Comparing const char* compares addresses, not letters: the array code must hand out the very
  // same string as code 128.
  EXPECT_EQ(first, velk_dt_get_name(0x80000080));
}

TEST(Typemap, AddOverwritesEachDirectionOnItsOwn) {
  // The callback fills the map during construction, and the lookups come afterwards.
  OTypemap<std::string> map([](OTypemap<std::string>& m) {
    m.add(5, "a");
    m.add(5, "b");
    m.add(6, "c");
    // The mask 0x7fffffff drops the top bit, so this is stored under 7.
    m.add(0x80000007, "c");
  });
  EXPECT_EQ(map.mask, 0x7fffffff);
  EXPECT_EQ(map.lookup(5), "b");
  // Adding "b" under 5 replaced the forward entry only; the old name still leads back to 5.
  EXPECT_EQ(map.reverse_lookup("a"), 5);
  EXPECT_EQ(map.reverse_lookup("b"), 5);
  EXPECT_EQ(map.lookup(6), "c");
  EXPECT_EQ(map.lookup(7), "c");
  EXPECT_EQ(map.lookup(static_cast<int>(0x80000006u)), "c");
  EXPECT_EQ(map.reverse_lookup("c"), 7);  // stored masked, last add wins
  // A missing reverse entry gives 0, whereas a missing forward entry without a default throws.
  EXPECT_EQ(map.reverse_lookup("zzz"), 0);
  try {
    map.lookup(99);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Map entry not found and no default specified.");
  }
}

TEST(Typemap, DefaultEntryAndFailingInitialiser) {
  OTypemap<int> map([](OTypemap<int>& m) {
    // The entry under 0 serves as the default: 4 was not added, so its lookup gives -1.
    m.add(0, -1);
    m.add(3, 30);
  });
  EXPECT_EQ(map.lookup(3), 30);
  EXPECT_EQ(map.lookup(4), -1);
  // An exception from the callback leaves the constructor unchanged, even with an entry already
  // added.
  EXPECT_THROW(OTypemap<int>([](OTypemap<int>& m) {
                 m.add(1, 1);
                 throw std::runtime_error("x");
               }),
               std::runtime_error);
}

}  // namespace

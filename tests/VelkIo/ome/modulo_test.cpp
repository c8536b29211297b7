// The dimension-modulo annotation of images.
#include <gtest/gtest.h>

#include <string>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::document;
using test_support::error_of;
using Modulo = OME::Image::Modulo;
using Range = Modulo::Range;
using Type = Modulo::Type;

// A document with one image whose modulo annotation holds `axes`.
std::string with_axes(const std::string& axes) {
  // The image's AnnotationRef and the XMLAnnotation share the ID "Annotation:1", and the
  // annotation carries Modulo's own namespace; modulo_of relies on both to reach the annotation
  // through the image.
  return document(
      R"(<Image ID="Image:1"><AnnotationRef ID="Annotation:1"/></Image>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
      std::string(Modulo::name_space_value) + R"("><Value><Modulo>)" + axes +
      "</Modulo></Value></XMLAnnotation></StructuredAnnotations>");
}

Modulo& modulo_of(OME::Root& root) {
  // Neither step is checked: the root needs an image, and that image a linked modulo annotation,
  // which each document from with_axes has.
  return *root.ome().images().front().modulo().referent();
}

TEST(OmeModulo, NewAnnotationHasNamespacesAndNoAxis) {
  OME::Root root;
  auto& modulo = static_cast<Modulo&>(*root.ome().annotations().emplace_back<Modulo>());
  EXPECT_NE(root.XML().find(std::string(R"(<XMLAnnotation ID="Annotation:1" Namespace=")") +
                            Modulo::name_space_value + R"("><Value><Modulo namespace=")" +
                            Modulo::additions_name_space + R"("/></Value></XMLAnnotation>)"),
            std::string::npos);
  for (int type = 1; type <= 6; ++type) EXPECT_FALSE(modulo.range(Type(type)));
  // Setting a range by type changes an axis already registered for that type and creates none, so
  // phase, which is type 2, is refused here.
  EXPECT_EQ(error_of([&] { modulo.set_range(Type::phase, Range{1, 0, 1, Value()}); }),
            "No modulo of type 2.");
}

TEST(OmeModulo, AxesGrowByOneEntry) {
  OME::Image::Dimensions d;
  d.modulo_c = 2;
  d.modulo_type_c = Type::lambda;
  OME::Root root;
  auto& modulo = *root.ome().images().emplace_back(d)->modulo().referent();
  // End is the last value, not the count: two entries from 0 in steps of 1 end at 0 + (2 - 1) * 1
  // = 1.
  EXPECT_NE(root.XML().find(R"(<ModuloAlongC End="1" Start="0" Step="1" Type="lambda"/>)"),
            std::string::npos);
  EXPECT_FALSE(modulo.has_t());
  // On an absent axis this makes two entries, 0 and 1; on a present one it adds one more, so the
  // second call below leads to 3.
  modulo.add_t(Type::tile);
  EXPECT_NE(root.XML().find(R"(<ModuloAlongT End="1" Start="0" Step="1" Type="tile"/>)"),
            std::string::npos);
  auto t = modulo.range_t();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, 2u);
  EXPECT_EQ(t->start, 0);
  EXPECT_EQ(t->step, 1);
  EXPECT_EQ(t->unit, Value());
  modulo.add_t(Type::tile);
  EXPECT_EQ(modulo.range(Type::tile)->size, 3u);
  const std::string before = root.XML();
  // An axis has one type. The text is compared afterwards because the refusal has to come before
  // anything is written.
  EXPECT_EQ(error_of([&] { modulo.add_t(Type::angle); }),
            R"(Modulo along T already has type "tile".)");
  EXPECT_EQ(root.XML(), before);

  // A range of size 0 removes the axis and its registration.
  modulo.set_range(Type::tile, Range{0, 0, 1, Value()});
  EXPECT_EQ(root.XML().find("ModuloAlongT"), std::string::npos);
  EXPECT_FALSE(modulo.range(Type::tile));
  EXPECT_EQ(error_of([&] { modulo.set_range(Type::tile, Range{2, 0, 1, Value()}); }),
            "No modulo of type 3.");
}

TEST(OmeModulo, RangesOfStoredAxes) {
  // The size counts both ends and drops a partial last step: (End - Start) / Step is 15 in the
  // first case, giving 16, and 1 / 0.3 = 3.33 in the third, giving the 4 entries 0, 0.3, 0.6 and
  // 0.9. A missing Step counts as 1.
  struct Case {
    const char* axis;
    std::size_t size;
    double step;
  } cases[] = {
      {R"(<ModuloAlongZ Type="phase" Start="0" End="15"/>)", 16, 1},
      {R"(<ModuloAlongZ Type="phase" Start="5" End="0" Step="-1"/>)", 6, -1},
      {R"(<ModuloAlongZ Type="phase" Start="0" End="1" Step="0.3"/>)", 4, 0.3},
      {R"(<ModuloAlongZ Type="phase" Start="3" End="3" Step="1"/>)", 1, 1},
  };
  for (const auto& c : cases) {
    OME::Root root(with_axes(c.axis));
    const auto range = modulo_of(root).range(Type::phase);
    ASSERT_TRUE(range) << c.axis;
    EXPECT_EQ(range->size, c.size) << c.axis;
    EXPECT_EQ(range->step, c.step) << c.axis;
  }
  // An axis without "End" does not exist, whatever its type.
  OME::Root endless(with_axes(R"(<ModuloAlongZ Type="nonsense" Start="0"/>)"));
  // Loading succeeds although the type is "nonsense": without an End the type is not checked,
  // whereas "spin" in the next test has an End and is refused.
  EXPECT_FALSE(modulo_of(endless).has_z());
  EXPECT_FALSE(modulo_of(endless).type_z());
  // Two axes of one type: the later one answers.
  OME::Root twice(with_axes(R"(<ModuloAlongZ Type="phase" Start="0" End="1"/>)"
                            R"(<ModuloAlongT Type="phase" Start="0" End="4"/>)"));
  EXPECT_EQ(modulo_of(twice).range(Type::phase)->size, 5u);
}

TEST(OmeModulo, AxesWhoseStepCannotCountTheirEntriesAreRefused) {
  // A step has to lead from Start towards End and give a count that an integer can hold. Step -1
  // from 0 to 10 gives -10 steps, 1e300 / 1e-300 overflows to infinity, and 1e30 is finite but far
  // beyond 64 bits.
  struct Case {
    const char* axis;
    const char* error;
  } cases[] = {
      {R"(<ModuloAlongC Type="phase" Start="0" End="10" Step="-1"/>)", "Invalid step modulo C."},
      {R"(<ModuloAlongZ Type="phase" Start="3" End="3" Step="-1"/>)", "Invalid step modulo Z."},
      {R"(<ModuloAlongT Type="phase" Start="0" End="10" Step="0"/>)", "Invalid step modulo T."},
      {R"(<ModuloAlongT Type="phase" Start="0" End="1e300" Step="1e-300"/>)",
       "Invalid step modulo T."},
      {R"(<ModuloAlongT Type="phase" Start="0" End="1e30" Step="1"/>)", "Invalid step modulo T."},
  };
  // The constructor is what throws, so such an axis stops the whole document from loading instead
  // of failing at a later call of range.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { OME::Root(with_axes(c.axis)); }), c.error);
  // Bounds are finite numbers when read; a type must be in the table.
  for (const char* axis : {R"(<ModuloAlongZ Type="spin" Start="0" End="1"/>)",
                           R"(<ModuloAlongZ Type="angle" Start="0" End="1" Step="NaN"/>)",
                           R"(<ModuloAlongZ Type="angle" Start="0" End="1e999"/>)"})
    EXPECT_THROW(OME::Root(with_axes(axis)), std::bad_variant_access) << axis;
}

TEST(OmeModulo, SettersWriteTheAxis) {
  OME::Root root(with_axes(R"(<ModuloAlongZ Type="angle" Start="0" End="3" Unit="deg"/>)"));
  auto& modulo = modulo_of(root);
  // A null unit keeps the stored one; the type moves, the old registration stays.
  modulo.set_range_z(Type::phase, Range{3, 1, 2, Value()});
  // End follows from the range: 1 + (3 - 1) * 2 = 5.
  EXPECT_NE(root.XML().find(R"(<ModuloAlongZ End="5" Start="1" Step="2" Type="phase" Unit="deg"/>)"),
            std::string::npos);
  // The old type still leads to the axis and reads its present values, hence 3 entries and not the
  // 4 of the loaded 0 to 3.
  EXPECT_EQ(modulo.range(Type::angle)->size, 3u);
  // A step of 0 is written; the axis can no longer count its entries.
  modulo.set_range_z(Type::phase, Range{3, 1, 0, Value("rad")});
  EXPECT_NE(root.XML().find(R"(<ModuloAlongZ End="1" Start="1" Step="0" Type="phase" Unit="rad"/>)"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { modulo.range_z(); }), "Invalid step modulo Z.");
  EXPECT_EQ(error_of([&] { OME::Root again(root.XML()); }), "Invalid step modulo Z.");
  // Non-finite values and units that are no text are refused.
  EXPECT_THROW(modulo.set_range_z(Type::phase, Range{3, 1, std::nan(""), Value()}),
               std::bad_variant_access);
  EXPECT_THROW(modulo.set_range_z(Type::phase, Range{3, 1, 1, Value(5)}), std::bad_variant_access);
  EXPECT_THROW(modulo.set_range_z(Type(9), Range{3, 1, 1, Value()}), std::out_of_range);
}

}  // namespace

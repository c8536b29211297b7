// Projects with their dyes and bands: colour names and maps, the dye's values, the band's
// fallbacks to its first dye, dataset references, and the upgrade of older documents
// whose dyes lived in another annotation.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using OME::Length;
using OME::Time;

using ome_test::written;

// Loads small OME documents written as text into a root and checks them through the typed
// accessors and through the XML written back. Dyes and bands sit in an annotation that the first
// project refers to, so the helpers build that pair and the tests fill in its content.
// Constructing a root from text already links the references and runs the upgrade steps, so
// expectations right after it see both results. Later changes go through the model, and the tests
// then compare text, link addresses and the number of uses each ID has.
const std::string extension_ns = OME::Project::Extension::name_space_value;
const std::string legacy_ns = OME::Project::legacy_name_space_value;

// A document whose first project owns an extension annotation holding `extension_inner`
// (the content of its "extension" element).
std::string with_extension(const std::string& extension_inner, const std::string& more = "") {
  // The reference and the annotation must carry the same ID, or the project has no extension to
  // read. `more` lands between the project and the annotations, as a place for further top-level
  // elements. Dyes passed without a band come out of loading with one, made by the second upgrade
  // step.
  return document(R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/></Project>)" + more +
                  R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                  extension_ns + R"("><Value><extension>)" + extension_inner +
                  "</extension></Value></XMLAnnotation></StructuredAnnotations>");
}

TEST(OmeDye, ColourNames) {
  const struct {
    unsigned int colour;
    const char* name;
  } cases[] = {
      {0xFFFF0000, "red"},    {0xFF00FF00, "lime"},   {0xFF0000FF, "blue"},
      {0xFF00FFFF, "cyan"},   {0xFFFF00FF, "magenta"}, {0xFFFFFF00, "yellow"},
      {0xFFFFFFFF, "white"},  {0xFFFFA500, "orange"}, {0x00FF0000, "unknown"},  // alpha counts
      {0xFEFF0000, "unknown"}, {0x12345678, "unknown"}, {0, "unknown"},
  };
  // The hex manipulator only shapes the failure message, so that a failing row shows its colour as
  // the table writes it.
  for (const auto& c : cases) EXPECT_EQ(OME::Dye::color_name(c.colour), c.name) << std::hex << c.colour;
}

// A plain map runs from black at 0 over the colour at 0.5 to white at 1, while an overlay map ends
// in the colour at 1. For 0x12345678 the leading 0x12 is dropped and 0x34, 0x56, 0x78 give 52, 86,
// 120. White would repeat itself at 0.5 and 1, so it has just the two nodes in both forms.
TEST(OmeDye, ColourMaps) {
  const struct {
    unsigned int colour;
    bool overlay;
    const char* text;
  } cases[] = {
      {0xFF00FF00, false, R"({"lime":[[0,0,0,0],[0.5,0,255,0],[1,255,255,255]]})"},
      {0xFF00FF00, true, R"({"lime":[[0,0,0,0],[1,0,255,0]]})"},
      {0xFFFFFFFF, false, R"({"white":[[0,0,0,0],[1,255,255,255]]})"},  // as the overlay
      {0xFFFFFFFF, true, R"({"white":[[0,0,0,0],[1,255,255,255]]})"},
      {0x12345678, false, R"({"unknown":[[0,0,0,0],[0.5,52,86,120],[1,255,255,255]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSON::dump(OME::Dye::color_map(c.colour, c.overlay), false), c.text);
  }
  // The position is a floating number, the components integers; the alpha is not used.
  const Value node = OME::Dye::RGB_node(0.25, 0x80FF8000);
  // 0x80FF8000 splits into 0x80, which is dropped, then 0xFF = 255, 0x80 = 128 and 0x00 = 0.
  EXPECT_EQ(JSON::dump(node, false), "[0.25,255,128,0]");
  // Looks at the stored alternative rather than the text: the last component, blue, must be held
  // as an integer.
  EXPECT_TRUE(std::holds_alternative<long long>(node.get<JSON::Array>().back().get<JSON::Number>()));
  // JSON has no literal for an infinite number, so the position comes out as a string while the
  // components stay numbers.
  EXPECT_EQ(JSON::dump(OME::Dye::RGB_node(std::numeric_limits<double>::infinity(), 0), false),
            R"(["Infinity",0,0,0])");
}

TEST(OmeDye, Values) {
  OME::Root root(with_extension(
      R"(<dye name="GFP" emission_wavelength="520" emission_wavelength_unit="nm" lifetime="2.5")"
      R"( lifetime_unit="ns"><description>green</description></dye>)"
      R"(<dye emission_wavelength="0" emission_wavelength_unit="pixel" lifetime="3"/>)"
      R"(<dye emission_wavelength="3" emission_wavelength_unit="pixel"/>)"));
  auto& dyes = *root.ome().dyes();
  auto it = dyes.begin();
  auto& gfp = *it;
  EXPECT_EQ(*gfp.name(), "GFP");
  EXPECT_EQ(*gfp.description(), "green");
  // The comparison is exact, so the expected value is written as the same product the conversion
  // forms; a literal such as 5.2e-7 could differ in the last bit.
  EXPECT_EQ(gfp.emission_wavelength_in_meters(), 520 * 1e-9);
  EXPECT_EQ(gfp.lifetime_in_seconds(), 2.5 * 1e-9);
  ++it;
  EXPECT_EQ(it->name(), nullptr);
  EXPECT_EQ(it->emission_wavelength_in_meters(), 0.0);  // 0 in any unit
  EXPECT_EQ(it->lifetime_in_seconds(), std::nullopt);    // no default unit
  // The third dye has 3 pixels, and a pixel has no length in metres. Only the zero of the dye
  // before could be converted without knowing a factor.
  EXPECT_EQ((++it)->emission_wavelength_in_meters(), std::nullopt);

  // A refused quantity leaves both attributes as they were.
  const std::string before = root.XML();
  EXPECT_EQ(test_support::error_of([&] {
              gfp.set_emission_wavelength({std::nan(""), Length::nanometer});
            }),
            "bad variant access");
  // Here the number is fine and the unit is not, the reverse of the NaN case. Value and unit are
  // two attributes, so the text comparison after both refusals would also show a pair that was
  // only half written.
  EXPECT_THROW(gfp.set_lifetime({1, static_cast<Time>(7)}), std::out_of_range);
  EXPECT_EQ(root.XML(), before);
  gfp.set_lifetime({1.5, Time::microsecond});
  EXPECT_EQ(gfp.lifetime_in_seconds(), 1.5 * 1e-6);
}

TEST(OmeDye, ColourMapsAndRecordAsText) {
  OME::Root root(with_extension(R"(<dye ID="Dye:4"/>)"));
  auto& dye = root.ome().dyes()->front();
  // An element that is absent reads as a null value, not as an error.
  EXPECT_EQ(dye.color_map(), Value());
  EXPECT_EQ(dye.record(), Value());
  const Value map = OME::Dye::color_map(0xFFFFA500, false);
  dye.set_color_map(map);
  dye.set_overlay_color_map(OME::Dye::color_map(0xFFFFA500, true));
  // Storing null still creates the element, with the text "null". The getter returns the same
  // value for a missing record and for a stored null, so only the written text below tells the two
  // apart.
  dye.set_record(Value());
  EXPECT_EQ(dye.color_map(), map);
  EXPECT_EQ(dye.record(), Value());
  // The text's quotes are written as character references.
  EXPECT_NE(written(root).find(R"(<dye ID="Dye:4"><color_map>{&quot;orange&quot;:[[0,0,0,0],)"
                               R"([0.5,255,165,0],[1,255,255,255]]}</color_map><overlay_color_map>)"
                               R"({&quot;orange&quot;:[[0,0,0,0],[1,255,165,0]]}</overlay_color_map>)"
                               R"(<record>null</record></dye>)"),
            std::string::npos)
      << root.XML();

  dye.reset_color_map();
  dye.reset_color_map();  // nothing left to remove
  EXPECT_EQ(dye.color_map(), Value());
  EXPECT_EQ(root.XML().find("<color_map>"), std::string::npos);
  // The two maps are separate elements: removing one leaves the other in place.
  EXPECT_NE(dye.overlay_color_map(), Value());
}

TEST(OmeBand, FallsBackToItsFirstDye) {
  OME::Root root(with_extension(
      R"(<dye ID="Dye:1" name="GFP" emission_wavelength="510" emission_wavelength_unit="nm">)"
      R"(<description>green</description><color_map>{"lime":[]}</color_map></dye>)"
      R"(<dye ID="Dye:2" name="Cy5"/>)"
      R"(<band ID="Band:1"><dye_reference ID="Dye:1"/><dye_reference ID="Dye:2"/></band>)"
      R"(<band ID="Band:2" name="own" emission_wavelength="600"><dye_reference ID="Dye:1"/>)"
      R"(<description/><color_map>{"red":[]}</color_map></band>)"
      R"(<band ID="Band:3"/>)"));
  auto& bands = *root.ome().bands();
  auto it = bands.begin();
  const auto& dyes = *root.ome().dyes();
  const OME::Band& borrowing = *it++;
  // Two dyes are referenced, but only the first one feeds the fallbacks; the name "Cy5" of the
  // second is never used.
  EXPECT_EQ(borrowing.first_dye(), &dyes.front());
  EXPECT_EQ(*borrowing.name(), "GFP");
  EXPECT_EQ(*borrowing.description(), "green");
  EXPECT_EQ(borrowing.emission_wavelength_in_meters(), 510 * 1e-9);
  EXPECT_EQ(borrowing.color_map(), JSON::parse(R"({"lime":[]})"));
  // Neither the band nor its first dye has an overlay map, and none is derived from the plain map
  // that the dye does have.
  EXPECT_EQ(borrowing.overlay_color_map(), Value());

  // Own values win; a value without unit and a description element without text are not
  // values of its own.
  OME::Band& owning = *it++;
  EXPECT_EQ(*owning.name(), "own");
  EXPECT_EQ(*owning.description(), "green");
  // The band's 600 has no unit and so is no length; the getter goes on to the dye's 510 nm instead
  // of assuming nanometres.
  EXPECT_EQ(owning.emission_wavelength_in_meters(), 510 * 1e-9);
  EXPECT_EQ(owning.color_map(), JSON::parse(R"({"red":[]})"));
  // Removing the band's own map brings the dye's back into view, since the fallback is looked up
  // on each read and not copied into the band.
  owning.reset_color_map();
  EXPECT_EQ(owning.color_map(), JSON::parse(R"({"lime":[]})"));
  owning.set_emission_wavelength({0.6, Length::micrometer});
  EXPECT_EQ(owning.emission_wavelength_in_meters(), 0.6 * 1e-6);

  // Without a dye reference the fallback ends quietly: each getter gives its own form of "nothing"
  // (null pointer, null value, empty optional) and none throws.
  const OME::Band& bare = *it;
  EXPECT_EQ(bare.first_dye(), nullptr);
  EXPECT_EQ(bare.name(), nullptr);
  EXPECT_EQ(bare.color_map(), Value());
  EXPECT_EQ(bare.emission_wavelength_in_meters(), std::nullopt);
  EXPECT_EQ(*dyes.front().name(), "GFP");  // the dye is untouched
}

TEST(OmeBand, TypeAndDyes) {
  OME::Root root(with_extension(R"(<dye ID="Dye:1"/><dye ID="Dye:2"/>)"
                                R"(<band ID="Band:1" type="Broad"/><band ID="Band:2"/>)"));
  auto& odd = root.ome().bands()->front();
  auto& band = root.ome().bands()->back();
  // An unknown type name does not stop the document from loading; it throws only when the type is
  // read. A missing attribute is no error and gives an empty optional.
  EXPECT_THROW(odd.type(), std::bad_variant_access);
  EXPECT_EQ(band.type(), std::nullopt);
  band.set_type(OME::Band::Type::TCSPC);
  EXPECT_EQ(band.type(), OME::Band::Type::TCSPC);
  EXPECT_THROW(band.set_type(static_cast<OME::Band::Type>(2)), std::out_of_range);
  EXPECT_EQ(band.type(), OME::Band::Type::TCSPC);

  const std::string before = root.XML();
  // The dye is looked up before anything is written, so a refused call leaves the document's text
  // unchanged. The message shows the ID as JSON, which is why the string keeps its double quotes
  // and the number 2 has none.
  EXPECT_EQ(test_support::error_of([&] { band.add_dye(Value("Dye:3")); }),
            R"(Unknown dye '"Dye:3"'.)");
  EXPECT_EQ(test_support::error_of([&] { band.add_dye(Value(2)); }), "Unknown dye '2'.");
  EXPECT_EQ(root.XML(), before);
  band.add_dye(Value("Dye:2"));
  band.add_dye(Value("Dye:2"));  // named twice
  auto& dyes = *root.ome().dyes();
  // A reference added through the band is linked at once, with no resolve call in between.
  EXPECT_EQ(band.first_dye(), &dyes.back());
  // The count covers the dye element itself and both entries that name it: 1 + 2 = 3.
  EXPECT_EQ(dyes.back().id.count(), 3u);
  EXPECT_NE(written(root).find(R"(<band ID="Band:2" type="TCSPC"><dye_reference ID="Dye:2"/>)"
                               R"(<dye_reference ID="Dye:2"/></band>)"),
            std::string::npos);
}

TEST(OmeBand, Copy) {
  OME::Root root(with_extension(
      R"(<dye ID="Dye:1"/><dye ID="Dye:2"/>)"
      R"(<band ID="Band:1" name="n" type="Plain"><dye_reference ID="Dye:2"/>)"
      R"(<dye_reference ID="Dye:1"/><color_map>[]</color_map></band>)"
      R"(<band ID="Band:2" emission_wavelength="5" emission_wavelength_unit="nm">)"
      R"(<dye_reference ID="Dye:1"/><dye_reference ID="Dye:1"/><dye_reference ID="Dye:1"/>)"
      R"(<description>d</description><overlay_color_map>[]</overlay_color_map></band>)"
      R"(<band ID="Band:3"/>)"));
  auto& bands = *root.ome().bands();
  auto& first = bands.front();
  auto& second = *std::next(bands.begin());
  // The target starts with three references to Dye:1 and the source has two references, so the
  // copy has to shrink the list as well as overwrite it.
  second = first;
  // The source's members, its references by ID and unlinked until resolved.
  EXPECT_NE(written(root).find(R"(<band ID="Band:1" name="n" type="Plain"><color_map>[]</color_map>)"
                               R"(<dye_reference ID="Dye:2"/><dye_reference ID="Dye:1"/></band>)"),
            std::string::npos)
      << root.XML();
  EXPECT_EQ(second.dye_references().size(), 2u);
  EXPECT_EQ(second.first_dye(), nullptr);
  root.resolve_references();
  // The source names Dye:2 first and the copy keeps that order, so the first dye is the last one
  // in the document's list.
  EXPECT_EQ(second.first_dye(), &root.ome().dyes()->back());
  // Before the copy the count was 5: the dye, one entry in the first band and three in the second.
  // The three old entries were released and one new one was counted.
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Dye).count(1), 3u);  // the dye and two entries

  // Copying from a band without references removes the target's list altogether, not just its
  // entries, and gives back the one count it held on Dye:1.
  second = bands.back();  // without dye references
  EXPECT_FALSE(second.dye_references().has_value());
  EXPECT_EQ(root.id_registry(OME::ID_Kind::Dye).count(1), 2u);
}

TEST(OmeProject, DatasetReferences) {
  OME::Root root(document(R"(<Project ID="Project:1"><DatasetRef ID="Dataset:1"/></Project>)"
                          R"(<Dataset ID="Dataset:1"><ImageRef ID="Image:1"/></Dataset>)"
                          R"(<Dataset ID="Dataset:2"/><Image ID="Image:1"/>)"));
  auto& project = root.ome().projects().front();
  auto& datasets = root.ome().datasets();
  EXPECT_EQ(project.dataset_references().front().referent(), &datasets.front());
  // The dataset's own references were resolved on the way.
  EXPECT_EQ(datasets.front().image_references().front().referent(), &root.ome().images().front());

  // Adding does not look for duplicates, so the list is now Dataset:1, Dataset:2, Dataset:2. One
  // removal takes out one entry only, which leaves two entries, and a count of 2 for the second
  // dataset: its element and the entry left.
  project.add(datasets.back());
  project.add(datasets.back());
  project.remove(datasets.back());
  EXPECT_EQ(project.dataset_references().size(), 2u);
  EXPECT_EQ(datasets.back().id.count(), 2u);
  project.remove(datasets.front());
  project.remove(datasets.front());  // not listed any more: nothing happens
  // The expected text has the elements in name order, not in the order of the input, so the
  // project that came first is now last. The image was read without pixels and is written with
  // them.
  EXPECT_EQ(written(root), R"(<OME xmlns="urn:test"><Dataset ID="Dataset:1"><ImageRef ID="Image:1"/>)"
                           R"(</Dataset><Dataset ID="Dataset:2"/><Image ID="Image:1">)"
                           R"(<Pixels BigEndian="false" ID="Pixels:1"><MetadataOnly/></Pixels></Image>)"
                           R"(<Project ID="Project:1"><DatasetRef ID="Dataset:2"/></Project></OME>)");
  EXPECT_EQ(test_support::error_of([] {
              OME::Root broken(document(R"(<Project><DatasetRef ID="Dataset:3"/></Project>)"));
            }),
            R"(Incomplete data: missing "Dataset:3".)");
}

TEST(OmeProject, DyesAndBandsOfTheFirstProject) {
  OME::Root root;
  auto& ome = root.ome();
  EXPECT_EQ(ome.dyes(), nullptr);
  // A failed lookup only throws; together with the null dye list above it shows that reading never
  // makes the project that would hold the dyes.
  EXPECT_EQ(test_support::error_of([&] { root.find_dye(Value("Dye:1")); }),
            R"(Unknown dye '"Dye:1"'.)");
  EXPECT_TRUE(ome.projects().empty());  // neither created a project

  // Providing the dyes makes the first project if there is none and returns a list that stays at
  // the same address. The read accessor still reports null until the list has an entry, so callers
  // must not take null to mean that there is no project.
  auto& dyes = ome.provide_dyes();
  auto& project = ome.projects().front();
  EXPECT_EQ(*project.id.read(), "Project:1");
  EXPECT_EQ(project.dyes(), nullptr);  // no dye list until a dye is added
  EXPECT_EQ(&ome.provide_dyes(), &dyes);
  auto& dye = *dyes.emplace_back();
  EXPECT_EQ(project.dyes(), &dyes);
  EXPECT_EQ(&root.find_dye(Value("Dye:1")), &dye);
  EXPECT_EQ(test_support::error_of([&] { root.find_dye(Value(1)); }), "Unknown dye '1'.");
  auto& band = *ome.provide_bands().emplace_back();
  band.add_dye(*dye.id.value());
  EXPECT_EQ(&std::as_const(root).find_band(Value("Band:1")), &band);
  // The band precedes the dye although it was made second, because elements are written in name
  // order. The part before the project is cut off to keep the expectation short.
  EXPECT_EQ(written(root).substr(written(root).find("<Project")),
            R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/></Project>)"
            R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                extension_ns +
                R"("><Value><extension><band ID="Band:1"><dye_reference ID="Dye:1"/></band>)"
                R"(<dye ID="Dye:1"/></extension></Value></XMLAnnotation>)"
                R"(</StructuredAnnotations></OME>)");

  // Only the first project is searched; a second project's dyes are not found.
  OME::Root two(document(R"(<Project ID="Project:1"/>)") );
  // The dye goes into a second project while the first has none, and the lookup asks for the ID
  // that a document's first dye was given above.
  two.ome().projects().emplace_back()->provide_dyes().emplace_back();
  EXPECT_EQ(two.ome().dyes(), nullptr);
  EXPECT_THROW(two.find_dye(Value("Dye:1")), OME::Invalid_Argument);

  // Read from text, the dyes are there once the document is resolved.
  OME::Root read(root.XML());
  EXPECT_EQ(read.ome().bands()->front().first_dye(), &read.ome().dyes()->front());
}

// The older annotation that held a project's dyes, with `dyes` in its "Value".
std::string legacy(const std::string& dyes, const std::string& project_inner = "",
                   const std::string& more_annotations = "") {
  // `dyes` has to bring the "Value" element with its tags, because an annotation without one is a
  // case of its own. A reference passed in `project_inner` needs its annotation in
  // `more_annotations`.
  return document(R"(<Project ID="Project:1"><AnnotationRef ID="Annotation:1"/>)" + project_inner +
                  R"(</Project><StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                  legacy_ns + R"(">)" + dyes + "</XMLAnnotation>" + more_annotations +
                  "</StructuredAnnotations>");
}

TEST(OmeProject, UpgradesTheOlderDyeAnnotationOnLoading) {
  // 4294901760 is 0xFFFF0000, so the first dye gets the plain and the overlay map of "red". Its
  // unknown attribute and child element are dropped. The third entry has a colour but no name and
  // leaves neither a dye nor a band. The new annotation is number 2 because the older one still
  // holds number 1 when it is made.
  OME::Root root(legacy(R"(<Value><dye name="GFP" display_color="4294901760" other="x">)"
                        R"(<description>green</description><more/></dye><dye name="Cy5"/>)"
                        R"(<dye display_color="1"/></Value>)"));
  // The extension replaces the older annotation; one band per dye.
  const std::string expected =
      R"(<OME xmlns="urn:test"><Project ID="Project:1"><AnnotationRef ID="Annotation:2"/></Project>)"
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:2" Namespace=")" +
      extension_ns +
      R"("><Value><extension>)"
      R"(<band ID="Band:1" type="Plain"><dye_reference ID="Dye:1"/></band>)"
      R"(<band ID="Band:2" type="Plain"><dye_reference ID="Dye:2"/></band>)"
      R"(<dye ID="Dye:1" name="GFP">)"
      R"(<color_map>{&quot;red&quot;:[[0,0,0,0],[0.5,255,0,0],[1,255,255,255]]}</color_map>)"
      R"(<description>green</description>)"
      R"(<overlay_color_map>{&quot;red&quot;:[[0,0,0,0],[1,255,0,0]]}</overlay_color_map></dye>)"
      R"(<dye ID="Dye:2" name="Cy5"/></extension></Value></XMLAnnotation>)"
      R"(</StructuredAnnotations></OME>)";
  EXPECT_EQ(written(root), expected);
  const auto& bands = *root.ome().bands();
  EXPECT_EQ(*bands.back().name(), "Cy5");  // through its dye
  EXPECT_EQ(root.ome().annotations().size(), 1u);

  // Exactly once: the upgraded document reads back unchanged, and the steps find nothing
  // more to do.
  OME::Root again(root.XML());
  EXPECT_EQ(again.XML(), root.XML());
  auto& project = again.ome().projects().front();
  // The first step moves dyes out of the older annotation, the second makes bands for dyes that
  // have none. Each returns whether it changed anything, so false from both means the document is
  // up to date.
  EXPECT_FALSE(project.update_1());
  EXPECT_FALSE(project.update_2());
  again.update();
  EXPECT_EQ(again.XML(), root.XML());
}

TEST(OmeProject, OlderAnnotationsThatAreNotConverted) {
  // A second annotation reference on the project: nothing happens.
  const std::string two_references =
      legacy(R"(<Value><dye name="GFP"/></Value>)", R"(<AnnotationRef ID="Annotation:2"/>)",
             R"(<XMLAnnotation ID="Annotation:2" Namespace="urn:other"/>)");
  // Conversion needs the annotation reference to be the project's only one. Otherwise the dyes
  // stay unread but are not lost: the older annotation is still in the text.
  OME::Root kept(two_references);
  EXPECT_EQ(kept.ome().annotations().size(), 2u);
  EXPECT_EQ(kept.ome().dyes(), nullptr);
  EXPECT_NE(kept.XML().find(legacy_ns), std::string::npos);

  // The one reference names an annotation of another namespace, or none at all.
  for (const std::string& text :
       {document(R"(<Project><AnnotationRef ID="Annotation:1"/></Project><StructuredAnnotations>)"
                 R"(<XMLAnnotation ID="Annotation:1" Namespace="urn:other"><Value><dye name="a"/>)"
                 R"(</Value></XMLAnnotation></StructuredAnnotations>)"),
        document(R"(<Project><AnnotationRef ID="Annotation:5"/></Project>)")}) {
    // The second text refers to an annotation that does not exist. Unlike a missing dataset, which
    // fails the load, this is let through.
    OME::Root root(text);
    EXPECT_FALSE(root.ome().projects().front().update_1());
    EXPECT_EQ(root.ome().dyes(), nullptr);
  }

  // Without "Value" the annotation and its reference go, and nothing is made.
  OME::Root empty(legacy(""));
  // The lists left empty go too, so that the upgraded text reads back as it is.
  EXPECT_EQ(written(empty), R"(<OME xmlns="urn:test"><Project ID="Project:1"/>)"
                            R"(<StructuredAnnotations/></OME>)");
  EXPECT_EQ(OME::Root(empty.XML()).XML(), empty.XML());
  EXPECT_EQ(empty.ome().dyes(), nullptr);
}

TEST(OmeProject, OlderDisplayColours) {
  const struct {
    const char* display;
    const char* key;
  } cases[] = {
      {"4294967296", "unknown"},  // 2^32: the low 32 bits are 0
      {" +4278190335", "blue"},   // leading blanks and a sign
      {"4294967295xyz", "white"}, // trailing characters ignored
  };
  // The number is read the way std::stoul does it: blanks and a sign are accepted and reading
  // stops at the first character that is no digit. The low 32 bits then form the colour, so
  // 4278190335 is 0xFF0000FF, blue, and 4294967295 is 0xFFFFFFFF, white.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    OME::Root root(legacy(std::string(R"(<Value><dye name="a" display_color=")") + c.display +
                          R"("/></Value>)"));
    // A colour map is an object with a single key, the colour's name, so the first key tells which
    // colour was read.
    const Value map = root.ome().dyes()->front().color_map();
    EXPECT_EQ(map.get<JSON::Object>().begin()->first, c.key);
  }

  // A colour that is no number fails the load; so does one beyond 64 bits.
  EXPECT_EQ(test_support::error_of(
                [] { OME::Root refused(legacy(R"(<Value><dye name="a" display_color="red"/></Value>)")); }),
            "stoul");
  // About 1e20 exceeds the 64-bit maximum of about 1.8e19, so the parse itself fails, whereas 2^32
  // above fits and merely loses its high bits.
  EXPECT_THROW(OME::Root(legacy(R"(<Value><dye name="a" display_color="99999999999999999999"/></Value>)")),
               std::out_of_range);
}

TEST(OmeProject, SecondStepOnlyForDyesWithoutBands) {
  // An empty band list: nothing is made.
  OME::Root with_bands(with_extension(R"(<dye ID="Dye:1"/><band/>)"));
  const std::string before = with_bands.XML();
  // What counts is that a band element exists, not that some band names the dye: Dye:1 stays
  // without one.
  EXPECT_FALSE(with_bands.ome().projects().front().update_2());
  EXPECT_EQ(with_bands.XML(), before);

  // Dyes without bands get theirs at loading.
  OME::Root dyes_only(with_extension(R"(<dye ID="Dye:3"/>)"));
  // Band numbers are given out on their own and do not follow the dye's number: Dye:3 gets Band:1.
  EXPECT_NE(dyes_only.XML().find(R"(<band ID="Band:1" type="Plain"><dye_reference ID="Dye:3"/></band>)"),
            std::string::npos);

  // A project without extension has nothing to do.
  OME::Root bare(document("<Project/>"));
  EXPECT_FALSE(bare.ome().projects().front().update_2());
}

TEST(OmeProject, CopyTakesItsOwnExtension) {
  std::string text = with_extension(
      R"(<dye ID="Dye:1" name="GFP"/><band ID="Band:1"><dye_reference ID="Dye:1"/></band>)",
      R"(<Dataset ID="Dataset:1"/>)");
  // Gives the source's annotation another ID than the target's, in the reference and in the
  // annotation alike, so that the ID found after the copy tells where it came from. 12 is the
  // length of "Annotation:1"; the loop ends because the replacement does not contain the text
  // searched for.
  for (auto at = text.find("Annotation:1"); at != std::string::npos; at = text.find("Annotation:1"))
    text.replace(at, 12, "Annotation:3");
  OME::Root source(text);
  source.ome().projects().front().add(source.ome().datasets().front());
  OME::Root target(with_extension(R"(<dye ID="Dye:7"/>)"));
  target = source;
  const auto& project = target.ome().projects().front();
  // Unlike the band copy above, assigning the whole root needs no resolve call here: the copied
  // reference is already linked, and to the target's dataset, not the source's.
  EXPECT_EQ(project.dataset_references().front().referent(), &target.ome().datasets().front());
  EXPECT_EQ(project.annotation_references().size(), 1u);
  // The target's own extension went first; the copy has a fresh ID, not its source's.
  ASSERT_EQ(target.ome().annotations().size(), 1u);
  // Number 1 is free again because the target's old extension was removed before the new one was
  // made; its Dye:7 went with it.
  EXPECT_EQ(*project.extension().referent()->id.read(), "Annotation:1");
  EXPECT_EQ(*target.ome().bands()->front().name(), "GFP");
  EXPECT_EQ(target.ome().bands()->front().first_dye(), &target.ome().dyes()->front());
  EXPECT_EQ(*target.ome().dyes()->front().id.read(), "Dye:1");
}

}  // namespace

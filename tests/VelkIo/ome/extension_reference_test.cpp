// Owning references to extension annotations: found by namespace, created on demand,
// copied as new annotations, removed with their last holder; limited enumerations routed
// into the extension; teardown of documents whose elements share an annotation.
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "reference_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::declaration;
using ome_test::document;
using reference_test::Extension;
using reference_test::extension_annotation;
using reference_test::Kind;
using reference_test::Owner;
using reference_test::Scene;

// Occurrences of a number in the annotation registry: one for the viewed annotation itself plus
// one for each owner whose extension is linked to it. A count of 2 therefore means a single
// holder, and 3 means a shared annotation.
std::size_t annotations_count(const OME::Root& root, int number) {
  return root.id_registry(OME::ID_Kind::Annotation).count(number);
}

// The "ID" texts of the document's annotations, in list order.
std::vector<std::string> annotation_ids(OME::Root& root) {
  // The optional ID is dereferenced without a check, so callers need documents in which every
  // viewed annotation carries an ID.
  std::vector<std::string> ids;
  for (const auto& annotation : root.ome().annotations())
    ids.push_back(*annotation.id.read());
  return ids;
}

// The "ID" texts of an AnnotationRef list, in list order.
std::vector<std::string> entry_ids(const OME::Abstract_References& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(*entry.id.read());
  return ids;
}

using ome_test::annotations;

// An annotation with the same tag as an extension annotation but another namespace, so linking can
// tell the two apart only by the namespace.
std::string plain_annotation(const std::string& id) {
  return "<XMLAnnotation ID=\"" + id + "\" Namespace=\"urn:other\"/>";
}

// The owner's entries are 9, 2, 3 and 4. Entry 9 names a CommentAnnotation and 2 has another
// namespace, so 3 is the first match. Entry 4 would match as well but comes later, and 5 has the
// right namespace but no entry.
TEST(OmeExtensionReference, FoundByNamespaceThroughTheAnnotationReferences) {
  Scene scene(R"(<Owner><AnnotationRef ID="Annotation:9"/><AnnotationRef ID="Annotation:2"/>)"
              R"(<AnnotationRef ID="Annotation:3"/><AnnotationRef ID="Annotation:4"/></Owner>)" +
              annotations("<CommentAnnotation ID=\"Annotation:9\"/>" + plain_annotation("Annotation:2") +
                          extension_annotation("Annotation:3", R"( other_kind="Glowing")") +
                          extension_annotation("Annotation:4") + extension_annotation("Annotation:5")));
  // Resolving may only link views to existing elements, so the text has to be the same before and
  // after.
  const std::string before = scene.root.XML();
  scene.resolve();
  EXPECT_EQ(scene.root.XML(), before);
  auto& owner = scene.owners.front();
  const Extension* linked = owner.extension.referent();
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(*linked->id.read(), "Annotation:3");
  EXPECT_EQ(annotations_count(scene.root, 3), 2u);
  // The reference occupies the existing entry at index 2, the one naming Annotation:3, instead of
  // adding an entry of its own.
  EXPECT_EQ(owner.extension.position(), std::next(owner.annotation_references.begin(), 2)->position());

  // The annotation views are plain but for the one linked.
  std::vector<bool> extension_views;
  for (const auto& annotation : scene.root.ome().annotations())
    extension_views.push_back(dynamic_cast<const Extension*>(&annotation) != nullptr);
  // The views are of annotations 2, 3, 4 and 5. Annotations 4 and 5 carry the extension's
  // namespace too but stay plain, because being linked by an owner is what turns a view into an
  // extension.
  EXPECT_EQ(extension_views, (std::vector<bool>{false, true, false, false}));

  // No owner names Annotation:5; a new owner makes an extension of its own. The numbers
  // of entries and of annotations the model does not view are not taken.
  auto& other = *scene.owners.emplace_back();
  // The setter needs an extension and so makes one. Its number is 5 + 1 = 6, although an entry and
  // a comment annotation in the text carry 9.
  other.set_delay({2, OME::Time::minute});
  EXPECT_EQ(annotation_ids(scene.root),
            (std::vector<std::string>{"Annotation:2", "Annotation:3", "Annotation:4",
                                      "Annotation:5", "Annotation:6"}));
  EXPECT_EQ(entry_ids(other.annotation_references), (std::vector<std::string>{"Annotation:6"}));
  // Two minutes read back as 2 * 60 seconds.
  EXPECT_EQ(other.delay_in_seconds(), 120.0);
}

// Reading through an unlinked reference must leave the text alone; only get_referent or a setter
// makes the annotation, and then its AnnotationRef entry and the list holding it come along.
TEST(OmeExtensionReference, CreatedOnDemandWithItsAnnotationReference) {
  Scene scene("<Owner/>");
  auto& owner = scene.owners.front();
  const std::string before = scene.root.XML();
  // Reading creates nothing.
  EXPECT_EQ(owner.kind(), std::nullopt);
  EXPECT_EQ(owner.delay_in_seconds(), std::nullopt);
  EXPECT_EQ(owner.extension.read(&Extension::other_kind), std::nullopt);
  // A const reference cannot make the missing annotation, so dereferencing it has to throw.
  EXPECT_THROW(*std::as_const(owner.extension), std::logic_error);
  EXPECT_EQ(scene.root.XML(), before);

  owner.extension.get_referent();
  const std::string ns = Extension::name_space_value;
  // The full text is compared so that nothing beyond the entry, the StructuredAnnotations list and
  // the annotation can slip in. With no annotation registered before, numbering starts at 1.
  EXPECT_EQ(scene.root.XML(),
            declaration + R"(<OME xmlns="urn:test"><Owner><AnnotationRef ID="Annotation:1"/></Owner>)"
                          R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace=")" +
                ns + R"("/></StructuredAnnotations></OME>)");
  // The number and its unit are stored as given, 20 and "ns", while the getter converts: 20 * 1e-9
  // = 2e-8 seconds.
  owner.set_delay({20, OME::Time::nanosecond});
  EXPECT_EQ(owner.delay_in_seconds(), 2e-8);
  EXPECT_NE(scene.root.XML().find(
                R"(<Value><extension delay="20" delay_unit="ns"/></Value></XMLAnnotation>)"),
            std::string::npos);
  EXPECT_EQ(scene.root.ome().annotations().size(), 1u);  // the same one from now on
}

TEST(OmeExtensionReference, NoAnnotationStaysWhenItsEntryCannotBeMade) {
  // An owner whose content is text can hold no AnnotationRef entry.
  Scene scene("<Owner>text</Owner><Owner/>");
  auto& owner = scene.owners.front();
  // The second attempt has to fail exactly like the first, which it would not if the first had
  // left a link or an annotation behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(owner.set_delay({2, OME::Time::second}), std::bad_variant_access);
    EXPECT_EQ(owner.extension.referent(), nullptr);
    EXPECT_TRUE(scene.root.ome().annotations().empty());
  }
  // Nor does a copy of another owner's extension.
  auto& source = *std::next(scene.owners.begin());
  // This owner is empty and can take an entry. Its annotation gets number 1, as checked below, so
  // the failed attempts used up no number.
  source.set_delay({3, OME::Time::second});
  EXPECT_THROW(owner.extension = source.extension, std::bad_variant_access);
  EXPECT_EQ(owner.extension.referent(), nullptr);
  // Only the source's annotation is left: the copy that was refused an entry has not stayed in the
  // list.
  EXPECT_EQ(annotation_ids(scene.root), std::vector<std::string>{"Annotation:1"});
  EXPECT_EQ(owner.delay_in_seconds(), std::nullopt);
}

// A setter that throws leaves the document as it found it: an extension annotation made on
// demand goes again, with its AnnotationRef entry and the lists made to hold them, both
// when no entry could be made and when the value is refused after the extension was made.
TEST(OmeExtensionReference, ASetterThatThrowsLeavesTheDocumentAsItWas) {
  // NaN is the value that the setters below refuse, in elements that could hold an entry.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A StructuredAnnotations list that exists beforehand with an annotation of another namespace.
  // Undoing a failed setter must keep both and take away only what the setter added.
  const std::string other_annotation =
      R"(<StructuredAnnotations><XMLAnnotation ID="Annotation:1" Namespace="urn:other"/>)"
      R"(</StructuredAnnotations>)";
  auto instrument = [](OME::Root& root) -> OME::Instrument& {
    return root.ome().instruments().front();
  };
  // Captures by reference because it calls the instrument helper above; both live until the test
  // ends, as do the cases that use them.
  auto detector = [&](OME::Root& root) -> OME::Detector& {
    return instrument(root).detectors().front();
  };
  const std::string channel =
      R"(<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYZCT" Type="uint16")"
      R"( SizeX="1" SizeY="1" SizeZ="1" SizeC="1" SizeT="1"><Channel ID="Channel:0:0">)"
      R"(<LightPath/></Channel></Pixels></Image>)";
  auto first_channel = [](OME::Root& root) -> OME::Channel& {
    return root.ome().images().front().channels().front();
  };
  // Builds a setter for the case table. The wavelength is captured by value since the parameter is
  // gone once this call returns, whereas the instrument helper outlives the table.
  auto set_pinhole = [&](double nanometres) {
    return [&instrument, nanometres](OME::Root& r) {
      instrument(r).set_pinhole_reference_wavelength({nanometres, OME::Length::nanometer});
    };
  };
  auto with_instrument = [](const std::string& inner, const std::string& rest = "") {
    return document(R"(<Instrument ID="Instrument:0">)" + inner + "</Instrument>" + rest);
  };
  // Each case pairs a document with a setter that must fail on it. Elements whose content is the
  // text "1" can hold no AnnotationRef entry; the others could, but are given NaN. The lists that
  // would hold the entry and the annotation are absent in some cases and present in others, so
  // both ways of undoing are covered.
  const struct {
    std::string text;
    std::function<void(OME::Root&)> set;
  } cases[] = {
      {"<OME>\n<Instrument>1</Instrument></OME>", set_pinhole(1)},
      {with_instrument(""), set_pinhole(nan)},
      {with_instrument("", "<StructuredAnnotations/>"), set_pinhole(nan)},
      {with_instrument(R"(<AnnotationRef ID="Annotation:1"/>)", other_annotation), set_pinhole(nan)},
      {with_instrument(R"(<Detector ID="Detector:0">1</Detector>)", other_annotation),
       [&](OME::Root& r) { detector(r).set_dead_time({1, OME::Time::nanosecond}); }},
      {with_instrument(R"(<Detector ID="Detector:0"/>)"),
       [&](OME::Root& r) { detector(r).set_dead_time({nan, OME::Time::nanosecond}); }},
      {with_instrument(R"(<Objective ID="Objective:0">1</Objective>)"),
       [&](OME::Root& r) {
         // Fails through the element's text content, not through its value: Silicone is a regular
         // enumerator.
         instrument(r).objectives().front().set_immersion(OME::Objective::Immersion::Silicone);
       }},
      {document(R"(<Folder ID="Folder:0">1</Folder>)"),
       [](OME::Root& r) { r.ome().folders().front().set_has_bookmark(true); }},
      {document(channel),
       [&](OME::Root& r) {
         first_channel(r).set_excitation_repetition_rate({nan, OME::Frequency::hertz});
       }},
      {document(channel),
       [&](OME::Root& r) {
         first_channel(r).light_path().set_emission_cut_in({nan, OME::Length::nanometer});
       }},
      {document(channel),
       [&](OME::Root& r) {
         // The first limit is valid and only the second is NaN, so a setter that stored 500 before
         // looking at the second limit would leave half a band behind.
         first_channel(r).light_path().set_emission_band({500, OME::Length::nanometer},
                                                          {nan, OME::Length::nanometer});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh document for each case, so that no case can hide or cause a change seen in another.
    OME::Root root(c.text);
    const std::string before = root.XML();
    // Any exception will do here, as the point is the state it leaves behind.
    EXPECT_ANY_THROW(c.set(root));
    EXPECT_EQ(root.XML(), before);
    // The text must also load again and come out the same, so what is left is still a valid
    // document.
    EXPECT_EQ(OME::Root(root.XML()).XML(), before);
  }
}

// One enumeration is spread over two attributes. Values the OME attribute can hold go there; the
// rest are stored as Kind::other in the OME attribute with the real value in the extension, and
// kind() puts the two together.
TEST(OmeExtensionReference, RoutedEnumerations) {
  Scene scene("<Owner/>");
  auto& owner = scene.owners.front();
  owner.set_kind(Kind::dark);
  EXPECT_EQ(owner.extension.referent(), nullptr);  // the OME attribute takes it
  // Glowing is not a value of the OME attribute, so this makes the extension, stores glowing in it
  // and writes other into "Kind".
  owner.set_kind(Kind::glowing);
  EXPECT_EQ(*owner.kind_.read(), Kind::other);
  EXPECT_EQ(*owner.extension->other_kind.read(), Kind::glowing);
  EXPECT_EQ(owner.kind(), Kind::glowing);
  owner.set_kind(Kind::light);  // the extension's value stays
  EXPECT_EQ(owner.kind(), Kind::light);
  // The extension still holds glowing from before, so setting other brings it back into view: a
  // reader follows the extension whenever "Kind" is other and the extension has a value.
  owner.set_kind(Kind::other);
  EXPECT_EQ(owner.kind(), Kind::glowing);
  // No enumerator has the value 9, so it belongs to neither attribute and must be refused before
  // either is written.
  EXPECT_THROW(owner.set_kind(static_cast<Kind>(9)), std::out_of_range);
  EXPECT_EQ(*owner.kind_.read(), Kind::other);
  // A refused value leaves the stored one, and makes no extension.
  Scene plain("<Owner Kind=\"Dark\"/>");
  auto& dark = plain.owners.front();
  EXPECT_THROW(dark.set_kind(static_cast<Kind>(9)), std::out_of_range);
  EXPECT_EQ(dark.kind(), Kind::dark);
  EXPECT_EQ(dark.extension.referent(), nullptr);

  // The limited attributes refuse the other part.
  EXPECT_THROW(owner.kind_.write(Kind::glowing), std::bad_variant_access);
  EXPECT_THROW(owner.extension->other_kind.write(Kind::dark), std::bad_variant_access);

  // Three stored states: other without an extension, an extension without "Kind", and a "Kind"
  // text that names no enumerator.
  Scene stored(R"(<Owner Kind="Other"/><Owner><AnnotationRef ID="Annotation:1"/></Owner>)"
               R"(<Owner Kind="Pale"/>)" +
               annotations(extension_annotation("Annotation:1", R"( other_kind="Dark")")));
  stored.resolve();
  auto it = stored.owners.begin();
  EXPECT_EQ(it->kind(), Kind::other);     // no extension
  EXPECT_EQ((++it)->kind(), std::nullopt);  // no "Kind", whatever the extension holds
  // "Pale" gets through loading and resolving; it is reading the value that throws.
  EXPECT_THROW((++it)->kind(), std::bad_variant_access);
  // Replaces the unreadable text with Other, so that the next read looks into the extension.
  it->kind_.set(Value("Other"));
  // The qualified call to the base class's set goes around the limit checked above, where writing
  // dark to this attribute throws.
  it->extension.get_referent().other_kind.JSON::Proxy::set(Value("Dark"));  // another program
  EXPECT_EQ(it->kind(), Kind::dark);  // any enumerator of the table reads
}

TEST(OmeExtensionReference, RemovedWithItsLastHolder) {
  Scene scene(R"(<Owner><AnnotationRef ID="Annotation:1"/></Owner><Owner>)"
              R"(<AnnotationRef ID="Annotation:1"/></Owner>)" +
              annotations(extension_annotation("Annotation:1") + plain_annotation("Annotation:2")));
  scene.resolve();
  // One occurrence for the annotation and one for each of the two owners.
  EXPECT_EQ(annotations_count(scene.root, 1), 3u);
  // The second owner still holds the annotation, so erasing the first removes no annotation.
  scene.owners.erase(scene.owners.begin());
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:1", "Annotation:2"}));
  // Now the last holder goes and takes Annotation:1 along. Annotation:2 is plain and has no owner,
  // so it is not affected.
  scene.owners.erase(scene.owners.begin());
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:2"}));

  // An element's own reset takes its extension with it.
  auto& owner = *scene.owners.emplace_back();
  // Glowing makes an extension, numbered 3 after the remaining 2, which the reset must remove
  // again.
  owner.set_kind(Kind::glowing);
  owner.reset();
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:2"}));
  // The largest remaining number is 2 once more, so the new extension is Annotation:3 again.
  owner.set_delay({1, OME::Time::second});  // a new element, a new extension
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:2", "Annotation:3"}));
  // The delay's new extension holds no kind, and the reset took the old "Kind" attribute with it.
  EXPECT_EQ(owner.kind(), std::nullopt);
}

// The extension's entry sits between two plain ones, so removing it shows that its neighbours keep
// their place and their annotations.
TEST(OmeExtensionReference, ResetRemovesTheEntryAndTheAnnotationOfItsLastHolder) {
  Scene scene(R"(<Owner><AnnotationRef ID="Annotation:1"/><AnnotationRef ID="Annotation:2"/>)"
              R"(<AnnotationRef ID="Annotation:3"/></Owner>)" +
              annotations(plain_annotation("Annotation:1") + extension_annotation("Annotation:2") +
                          plain_annotation("Annotation:3")));
  scene.resolve();
  auto& owner = scene.owners.front();
  owner.extension.reset();
  EXPECT_EQ(owner.extension.referent(), nullptr);
  EXPECT_FALSE(owner.extension.has_value());
  EXPECT_EQ(entry_ids(owner.annotation_references),
            (std::vector<std::string>{"Annotation:1", "Annotation:3"}));
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:1", "Annotation:3"}));
  // A new entry goes to the end, whatever place the old one had. The number is 3 + 1 = 4; the
  // freed 2 is not used again.
  owner.extension.get_referent();
  EXPECT_EQ(entry_ids(owner.annotation_references),
            (std::vector<std::string>{"Annotation:1", "Annotation:3", "Annotation:4"}));

  // Erasing the entry of an owning reference resets the reference.
  owner.annotation_references.erase(std::prev(owner.annotation_references.end()));
  EXPECT_EQ(owner.extension.referent(), nullptr);
  EXPECT_EQ(entry_ids(owner.annotation_references),
            (std::vector<std::string>{"Annotation:1", "Annotation:3"}));
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:1", "Annotation:3"}));
  // Removing a plain entry by its text must not touch a reference; the extension is unlinked at
  // this point.
  owner.annotation_references.remove(Value("Annotation:1"));  // a plain entry
  EXPECT_EQ(entry_ids(owner.annotation_references), (std::vector<std::string>{"Annotation:3"}));
  // Makes Annotation:4 anew, as the largest number left among the annotations is 3.
  owner.extension.get_referent();

  // With a third holder the annotation stays; only the entry and the ID go.
  auto& second = *scene.owners.emplace_back();
  // Shares the annotation instead of copying it: the second owner gets its own entry for
  // Annotation:4, and the count is the annotation plus two owners.
  second.extension.set_referent(*owner.extension.referent());
  EXPECT_EQ(annotations_count(scene.root, 4), 3u);
  second.extension.reset();
  EXPECT_EQ(annotations_count(scene.root, 4), 2u);
  EXPECT_TRUE(second.annotation_references.empty());
  EXPECT_EQ(annotation_ids(scene.root).back(), "Annotation:4");
}

// Assigning one extension reference to another copies the values into a new annotation, so that
// the two owners can later change independently.
TEST(OmeExtensionReference, CopiesAreNewAnnotationsWithFreshIDs) {
  Scene scene(R"(<Owner><AnnotationRef ID="Annotation:5"/></Owner><Owner>)"
              R"(<AnnotationRef ID="Annotation:6"/></Owner><Owner/>)" +
              annotations(extension_annotation("Annotation:5",
                                               R"( other_kind="Glowing" delay="3" delay_unit="ms")") +
                          extension_annotation("Annotation:6") + plain_annotation("Annotation:8")));
  scene.resolve();
  auto& source = scene.owners.front();
  auto& target = *std::next(scene.owners.begin());
  auto& unlinked = scene.owners.back();
  const auto& source_annotation = *source.extension.referent();

  // Numbers 5, 6 and 8 are in use, so the copy becomes Annotation:9. The source keeps its count of
  // 2, its annotation and its own owner, which shows that nothing is shared.
  target.extension = source.extension;
  const Extension& copy = *target.extension.referent();
  EXPECT_NE(&copy, &source_annotation);
  EXPECT_EQ(*copy.id.read(), "Annotation:9");
  EXPECT_EQ(annotations_count(scene.root, 5), 2u);
  EXPECT_EQ(annotations_count(scene.root, 9), 2u);
  EXPECT_EQ(*copy.name_space(), Extension::name_space_value);
  EXPECT_EQ(copy.other_kind.read(), Kind::glowing);
  // The stored 3 ms read as 0.003 seconds, so the number and its unit were both copied.
  EXPECT_EQ(copy.delay.read(), 0.003);
  // The target's previous annotation went with it; its new entry is the last.
  EXPECT_EQ(annotation_ids(scene.root),
            (std::vector<std::string>{"Annotation:5", "Annotation:8", "Annotation:9"}));
  EXPECT_EQ(entry_ids(target.annotation_references), (std::vector<std::string>{"Annotation:9"}));

  // From an unlinked reference: the target is left reset, its annotation gone.
  target.extension = unlinked.extension;
  EXPECT_EQ(target.extension.referent(), nullptr);
  EXPECT_EQ(annotation_ids(scene.root), (std::vector<std::string>{"Annotation:5", "Annotation:8"}));

  // To itself: nothing happens.
  const std::string before = scene.root.XML();
  // Treating this like any other assignment would release the source's only annotation before it
  // could be copied, so both the address and the text must stay the same.
  source.extension = source.extension;
  EXPECT_EQ(source.extension.referent(), &source_annotation);
  EXPECT_EQ(scene.root.XML(), before);
}

TEST(OmeExtensionReference, ElementCopiesReleaseTheExtensionBeforeEmptyingTheEntries) {
  // The target holds a plain annotation, 7, and an extension, 2. After the copy 7 must survive
  // without its entry, while 2 must disappear with its last holder.
  const std::string inner =
      R"(<Owner Kind="Dark"><AnnotationRef ID="Annotation:1"/></Owner>)"
      R"(<Owner Kind="Light"><AnnotationRef ID="Annotation:7"/><AnnotationRef ID="Annotation:2"/>)"
      R"(</Owner>)" +
      annotations(extension_annotation("Annotation:1", R"( delay="1")") +
                  extension_annotation("Annotation:2") + plain_annotation("Annotation:7"));
  {
    Scene scene(inner);
    scene.resolve();
    auto& target = scene.owners.back();
    // The copy of Annotation:1 is numbered after the largest, 7 + 1 = 8. The target's entries are
    // emptied, not merged, so 8 is the only one left.
    target = scene.owners.front();
    EXPECT_EQ(target.kind(), Kind::dark);
    EXPECT_EQ(entry_ids(target.annotation_references), (std::vector<std::string>{"Annotation:8"}));
    EXPECT_EQ(annotation_ids(scene.root),
              (std::vector<std::string>{"Annotation:1", "Annotation:7", "Annotation:8"}));
    // An element copied onto itself keeps everything.
    const std::string before = scene.root.XML();
    // Both the element and its entry list have to notice that source and target are the same, or
    // the entries would be emptied and the extension lost.
    target = target;
    target.annotation_references = target.annotation_references;
    EXPECT_EQ(scene.root.XML(), before);
    EXPECT_NE(target.extension.referent(), nullptr);
  }
  {
    // A source copied before its document was resolved is resolved for the copy.
    Scene scene(inner);
    // Nothing is linked yet, so without resolving the source first its extension would look absent
    // and the copy would lose it.
    scene.owners.back() = scene.owners.front();
    EXPECT_NE(scene.owners.front().extension.referent(), nullptr);
    EXPECT_EQ(entry_ids(scene.owners.back().annotation_references),
              (std::vector<std::string>{"Annotation:8"}));
    // Resolving the whole document afterwards must keep the link that the copy already made.
    scene.resolve();
    EXPECT_EQ(*scene.owners.back().extension.referent()->delay.number.read(), 1.0);
  }
}

// Assigning an AnnotationRef list copies no entries. It only empties the target, since the entries
// belong to the element they stand in.
TEST(OmeExtensionReference, AnnotationReferenceListsEmptyOnAssignment) {
  Scene scene(R"(<Owner><AnnotationRef ID="Annotation:1"/><AnnotationRef ID="Annotation:2"/>)"
              R"(<AnnotationRef ID="Annotation:3"/></Owner><Owner/>)" +
              annotations(plain_annotation("Annotation:1") + plain_annotation("Annotation:2") +
                          plain_annotation("Annotation:3")));
  auto& full = scene.owners.front();
  auto& bare = scene.owners.back();
  const std::string before = scene.root.XML();
  bare.annotation_references = full.annotation_references;
  EXPECT_EQ(scene.root.XML(), before);  // no list is made
  // The list is emptied but stays present, unlike the bare owner's, which was not made by the
  // assignment above.
  full.annotation_references = bare.annotation_references;
  EXPECT_TRUE(full.annotation_references.empty());
  EXPECT_TRUE(full.annotation_references.has_value());
  // The removed entries were plain ones, which own nothing, so all three annotations remain.
  EXPECT_EQ(scene.root.ome().annotations().size(), 3u);
}

// Two owners share one annotation, and the parts are destroyed or emptied in different orders. No
// order may leave an owner holding on to an annotation that is gone.
TEST(OmeExtensionReference, TeardownWithSharedAnnotations) {
  const std::string shared =
      R"(<Owner><AnnotationRef ID="Annotation:1"/></Owner><Owner><AnnotationRef ID="Annotation:1"/>)"
      R"(</Owner>)" +
      annotations(extension_annotation("Annotation:1"));
  {
    Scene scene(shared);
    scene.resolve();
  }  // owners, then the document
  {
    // The structured annotations go first: the owners are left unlinked and unbound.
    Scene scene(shared);
    scene.resolve();
    // Removes the annotation while both owners are still linked to it; both links have to be
    // dropped, which brings its count from 3 to 0.
    scene.root.ome().structured_annotations().reset();
    auto& owner = scene.owners.front();
    EXPECT_EQ(owner.extension.referent(), nullptr);
    EXPECT_FALSE(owner.extension.has_value());
    EXPECT_EQ(annotations_count(scene.root, 1), 0u);
    // An owner unlinked this way is still usable: it makes a new extension, whose only holder it
    // is, so erasing the owner below removes the annotation again.
    owner.set_kind(Kind::glowing);
    EXPECT_EQ(owner.kind(), Kind::glowing);
    scene.owners.erase(scene.owners.begin());
    EXPECT_TRUE(scene.root.ome().annotations().empty());
  }
  {
    Scene scene(shared);
    scene.resolve();
    // Empties the whole document under owners that still exist. The reset that follows, and the
    // owners' destruction after it, must get by without the elements they once referred to.
    scene.root.ome().clear();
    scene.owners.back().extension.reset();
  }
}

}  // namespace

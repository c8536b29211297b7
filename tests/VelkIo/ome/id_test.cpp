// IDs: numbers read from ID texts, the registries, fresh numbers, set, reset and copy.
#include "VelkIo/ome/id.hpp"

#include <climits>
#include <list>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "ome_test_util.hpp"
#include "support/error_text.hpp"
#include "VelkIo/ome/root.hpp"

namespace {

using JSON::Value;
using ome_test::document;
using Registry = OME::ID_Registry;

// The numbers in use for images, with repeats: a number occurs once for each ID view that carries
// it.
const Registry& images_of(const OME::Root& root) {
  return root.id_registry(OME::ID_Kind::Image);
}

// ID views as references hold them: one Image ID, not subscribing, per "ImageRef" of the
// document's first "Holder", an element the model does not view itself.
struct Image_References {
  // Needs a document with at least one Holder, since front() is taken without a check. The members
  // are declared in the order they depend on each other, so the ID views are destroyed first and
  // the elements under them last.
  explicit Image_References(OME::Root& root)
      : holders(root.ome().content, "Holder"), entries(holders.front().content, "ImageRef") {
    for (auto& entry : entries) ids.emplace_back(entry, "ID", false);
  }
  OME::Array_of<OME::Element<OME::Object_of_Documents>> holders;
  OME::Array_of<OME::Element<OME::Object_of_Documents>> entries;
  // A list, because its elements stay where they are as more are added, so the registered views
  // need not be copied or moved.
  std::list<OME::ID_of<OME::Image>> ids;
};

std::string images(std::initializer_list<const char*> ids) {
  std::string xml;
  for (const char* id : ids) xml += std::string("<Image ID=\"") + id + "\"/>";
  return xml;
}

TEST(OmeId, FreshNumbersFollowTheLargestRegistered) {
  OME::Root empty;
  auto& list = empty.ome().images();
  // With no number registered the first is 1, not 0.
  EXPECT_EQ(*list.emplace_back()->id.value(), Value("Image:1"));
  EXPECT_EQ(*list.emplace_back()->id.value(), Value("Image:2"));

  OME::Root loaded(document(images({"Image:3", "Image:7"})));
  EXPECT_EQ(*loaded.ome().images().emplace_back()->id.value(), Value("Image:8"));

  OME::Root negative(document(images({"Image:-5"})));
  // The rule is the largest number plus one even below zero: -5 + 1 = -4.
  EXPECT_EQ(*negative.ome().images().emplace_back()->id.value(), Value("Image:-4"));

  // A number that only a reference carries counts too.
  OME::Root referenced(document(R"(<Holder><ImageRef ID="Image:9"/></Holder>)"));
  // The model does not view a Holder, so 9 is registered only by this object, which has to stay
  // alive while the new image draws its number.
  Image_References references(referenced);
  EXPECT_EQ(*referenced.ome().images().emplace_back()->id.value(), Value("Image:10"));
}

// A rest that is no number is still a valid ID. It keeps its text but stays out of the registry,
// so it has no influence on fresh numbers.
TEST(OmeId, OnlyDecimalRestsWithinTheIntRangeAreNumbers) {
  const struct {
    const char* id;
    std::optional<int> number;
  } cases[] = {
      {"Image:0", 0},
      {"Image:007", 7},
      {"Image:-2147483648", INT_MIN},
      {"Image:2147483647", INT_MAX},
      {"Image:abc", std::nullopt},
      {"Image:+3", std::nullopt},
      {"Image:3:4", std::nullopt},
      {"Image:3abc", std::nullopt},
      {"Image:-", std::nullopt},
      {"Image:", std::nullopt},
      {"Image:2147483648", std::nullopt},
      {"Image: 3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    OME::Root root(document(images({c.id})));
    const auto& image = root.ome().images().front();
    EXPECT_EQ(*image.id.value(), Value(c.id));  // never rewritten
    // The first six characters are the prefix "Image:". The rest keeps its leading zeros here,
    // while actual() gives 7 for "007".
    EXPECT_EQ(image.id.string(), std::string(c.id).substr(6));
    if (c.number) {
      EXPECT_EQ(image.id.actual(), Value(static_cast<long long>(*c.number)));
      EXPECT_EQ(images_of(root), Registry{*c.number});
      EXPECT_EQ(image.id.count(), 1u);
    } else {
      EXPECT_EQ(image.id.actual(), Value(std::string(c.id).substr(6)));
      EXPECT_TRUE(images_of(root).empty());
      // An unregistered ID counts 0 even though its element exists.
      EXPECT_EQ(image.id.count(), 0u);
    }
  }
}

TEST(OmeId, ForeignPrefixesFailTheDocument) {
  // The prefix must match in case and be followed by the colon, so "Image" alone fails while
  // "Image:" with an empty rest is accepted.
  for (const char* xml : {R"(<Image ID="image:3"/>)", R"(<Image ID="Pixels:0"/>)",
                          R"(<Image ID="Image"/>)", R"(<Image ID=""/>)"}) {
    SCOPED_TRACE(xml);
    EXPECT_THROW(OME::Root(document(xml)), std::bad_variant_access);
  }
}

TEST(OmeId, CountsAreElementsPlusReferences) {
  OME::Root root(document(images({"Image:4", "Image:007"}) +
                          R"(<Holder><ImageRef ID="Image:4"/><ImageRef ID="Image:4"/></Holder>)"));
  auto& list = root.ome().images();
  {
    Image_References references(root);
    // One element and two references carry 4.
    EXPECT_EQ(list.front().id.count(), 3u);
    EXPECT_EQ(references.ids.front().count(), 3u);
    references.ids.pop_back();
    EXPECT_EQ(list.front().id.count(), 2u);
    EXPECT_EQ(list.back().id.count(), 1u);  // 7, not 4
  }
  // Destroying views leaves the JSON; each releases exactly one occurrence.
  EXPECT_EQ(images_of(root), (Registry{4, 7}));
  EXPECT_NE(root.XML().find(R"(<ImageRef ID="Image:4"/><ImageRef ID="Image:4"/>)"),
            std::string::npos);
}

TEST(OmeId, ResetDrawsAfterTheLargestRemainingNumber) {
  // The element alone carries the largest number, next to the one below it: it gets its
  // number back.
  OME::Root alone(document(images({"Image:4", "Image:5"})));
  // The element's own number is released before the new one is drawn: 5 goes, 4 is the largest
  // left, and 4 + 1 gives 5 back.
  alone.ome().images().back().reset_ID();
  EXPECT_EQ(*alone.ome().images().back().id.value(), Value("Image:5"));

  // A reference still carries it: the element moves on.
  OME::Root root(document(images({"Image:4", "Image:5"}) +
                          R"(<Holder><ImageRef ID="Image:5"/></Holder>)"));
  Image_References references(root);
  auto& last = root.ome().images().back();
  last.reset_ID();
  EXPECT_EQ(*last.id.value(), Value("Image:6"));

  auto& reference = references.ids.front();
  reference.reset();  // a reference's ID goes and draws nothing
  EXPECT_FALSE(reference.has_value());
  EXPECT_EQ(reference.count(), 0u);
  EXPECT_EQ(root.XML().find("<ImageRef ID"), std::string::npos);
  // The element had moved on to 6, so the reference was the last to carry 5 and the number is
  // gone.
  EXPECT_EQ(images_of(root), (Registry{4, 6}));

  OME::Root five(document(images({"Image:1", "Image:2", "Image:3", "Image:4", "Image:5"})));
  auto third = std::next(five.ome().images().begin(), 2);
  // A gap is not filled: without 3 the largest is still 5, so the image gets 6.
  third->reset_ID();
  EXPECT_EQ(*third->id.value(), Value("Image:6"));
}

TEST(OmeId, AssignmentCopiesTheTextOrRemovesIt) {
  OME::Root root(document(images({"Image:5", "Image:2"}) +
                          R"(<Holder><ImageRef ID="Image:2"/><ImageRef/></Holder>)"));
  auto& five = root.ome().images().front();
  auto& two = root.ome().images().back();
  Image_References references(root);
  auto& named = references.ids.front();
  auto& unnamed = references.ids.back();

  // Copying the text can give two elements the same ID; the registry simply counts both.
  two.id = five.id;
  EXPECT_EQ(*two.id.value(), Value("Image:5"));
  EXPECT_EQ(five.id.count(), 2u);
  // The other image still carries 5, so this one moves on to 6.
  two.reset_ID();
  EXPECT_EQ(*two.id.value(), Value("Image:6"));

  // The source has no attribute to copy, so this image gives up 6 and draws again, and 5 + 1 is 6.
  // An element is not left without an ID, as a reference is.
  two.id = unnamed;  // a subscribing view gets a fresh number
  EXPECT_EQ(*two.id.value(), Value("Image:6"));
  EXPECT_TRUE(two.id.subscribing());
  named = unnamed;  // a reference's view loses its attribute
  EXPECT_FALSE(named.has_value());
  EXPECT_FALSE(named.subscribing());
  EXPECT_EQ(images_of(root), (Registry{5, 6}));
}

TEST(OmeId, SetChecksKindAndPrefixBeforeAnyChange) {
  OME::Root root(document(images({"Image:5"})));
  auto& image = root.ome().images().front();
  // In turn: not a string, another prefix, the wrong case, no colon, and an object.
  for (const Value& refused : {Value(5), Value("Pixels:5"), Value("image:6"), Value("Image"),
                               Value(JSON::Object())}) {
    SCOPED_TRACE(JSON::dump(refused));
    EXPECT_THROW(image.id.set(refused), std::bad_variant_access);
    EXPECT_EQ(*image.id.value(), Value("Image:5"));
    EXPECT_EQ(images_of(root), Registry{5});
  }
  image.id.set(Value("Image:5"));  // the same text: nothing changes
  EXPECT_EQ(images_of(root), Registry{5});
  // Accepted, since only the prefix is checked, but the old number 5 is released and no new one
  // takes its place.
  image.id.set(Value("Image:abc"));
  EXPECT_TRUE(images_of(root).empty());
  image.id.set(Value("Image:12"));
  EXPECT_EQ(images_of(root), Registry{12});
}

TEST(OmeId, NoFreshNumberBeyondTheIntRange) {
  OME::Root root(document(images({"Image:2147483646", "Image:2147483647"})));
  auto& list = root.ome().images();
  // The new element must not remain when its number cannot be drawn, so size and text are compared
  // after the failures.
  const std::string before = root.XML();
  EXPECT_EQ(test_support::error_of([&] { list.emplace_back(); }),
            "No fresh Image ID: the largest number, 2147483647, is in use.");
  EXPECT_THROW(list.emplace_back(), OME::Invalid_Argument);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(root.XML(), before);

  // Alone with the largest number, the element gets it back; beside another holder of it,
  // its reset is refused and it keeps its ID.
  list.back().reset_ID();
  EXPECT_EQ(*list.back().id.value(), Value("Image:2147483647"));
  // Releasing the first image's number would still leave 2147483647 as the largest, and adding one
  // to it would exceed the int range.
  OME::Root shared(document(images({"Image:2147483647", "Image:2147483647"})));
  auto& first = shared.ome().images().front();
  EXPECT_THROW(first.reset_ID(), OME::Invalid_Argument);
  EXPECT_EQ(*first.id.value(), Value("Image:2147483647"));
  EXPECT_EQ(first.id.count(), 2u);
}

TEST(OmeId, DestructionNeverThrows) {
  static_assert(std::is_nothrow_destructible_v<OME::ID_of<OME::Image>>);
  static_assert(std::is_nothrow_destructible_v<OME::Image>);
  // A view whose text was changed behind its back still removes exactly its own entry.
  OME::Root root(document(images({"Image:3", "Image:4"})));
  {
    OME::Array_of<OME::Element<OME::Object_of_Documents>> raw(root.ome().content, "Image");
    OME::Document<std::string> text(raw.front(), "ID");
    {
      OME::ID_of<OME::Image> id(raw.front(), "ID", false);
      // The image's own view and this second one both carry 3.
      EXPECT_EQ(images_of(root), (Registry{3, 3, 4}));
      // Changes the text through another view of the same attribute, so the ID view is not told
      // and its registered number no longer matches the text.
      JSON::Proxy& plain = text;
      plain.set(Value("elsewhere"));
    }
    // The ID view released the 3 it had registered, without reading the number back from the
    // changed text.
    EXPECT_EQ(images_of(root), (Registry{3, 4}));
    // Puts the text back while the image's own view is still registered with 3.
    text.JSON::Proxy::set(Value("Image:3"));
  }
}

}  // namespace

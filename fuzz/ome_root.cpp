// OME-XML documents on arbitrary input. Loading never crashes, hangs or runs away with
// memory; it either refuses the text with the model's errors or builds a document. A
// document that loads is written back and read again: the second load must succeed and
// write the same text. Copying the document into a new root, taking referents away from
// the references that name them and clearing it run the view bookkeeping of copies,
// links and removals under the sanitizers. The typed reads and writes of the instrument
// parts, dyes and bands, and plane visits of the images, run on the loaded document, whose
// text must then load again and write the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/ome/root.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using test_support::fail;

// The document of `text`, or null when the model refuses it.
std::unique_ptr<OME::Root> load(const std::string& text) {
  try {
    return std::make_unique<OME::Root>(text);
  } catch (const JSON::XML_Reader::Unexpected&) {
  } catch (const std::bad_variant_access&) {  // attribute text or ID prefix
  } catch (const OME::Invalid_Data&) {         // modulo steps, sizes beyond 64 bits
  } catch (const std::invalid_argument&) {     // no fresh ID number left, or an older
                                               // dye colour that is no number ("stoul")
  } catch (const std::out_of_range&) {          // an older dye colour beyond 64 bits
  }
  return nullptr;
}

std::string written(const OME::Root& root, const char* what) {
  try {
    return root.XML();
  } catch (const std::exception& e) {
    fail(what, &e);
  }
}

// Removes an image and the structured annotations that references and extensions may
// name, then uses the references: their links must have gone with the referents.
void drop_referents(OME::Root& root) {
  auto& ome = root.ome();
  // Plane visits over whatever grid and plane list the document has: one walk along the
  // list, however large the sizes say the grid is. (Growing an image by a time point
  // makes as many planes as its sizes say, which a document may make any number.)
  for (auto& image : ome.images()) {
    image.set_plane_exposure_time(std::chrono::duration<double>(0.5));
    image.set_delta_t(0, 0, std::nullopt);
    (void)image.storage_shape();
  }
  if (!ome.images().empty()) ome.images().erase(ome.images().begin());
  ome.structured_annotations().reset();
  for (auto& folder : ome.folders()) {
    if (folder.has_bookmark()) folder.set_is_overview(true);
    for (const auto& reference : folder.image_references())
      if (reference.referent()) (void)reference->id.count();
  }
  try {
    root.resolve_references();
  } catch (const OME::Invalid_Argument&) {  // a reference names the removed image
  }
  written(root, "writing a document without its referents failed");
}

// Calls `f`; the refusals of stored values that do not fit their typed reads, and of
// writes below an element whose content is text, are expected.
template <class F>
void tolerant(F f) {
  try {
    f();
  } catch (const std::bad_variant_access&) {  // a stored text outside its table
  } catch (const std::runtime_error&) {        // a colour map text that is no JSON
  }
}

// Reads every typed value of the instrument parts and the first project's dyes and bands,
// and writes the routed types and quantities.
void use_elements(OME::Root& root) {
  auto& ome = root.ome();
  for (auto& instrument : ome.instruments()) {
    tolerant([&] {
      (void)instrument.pinhole_reference_wavelength_in_meters();
      instrument.set_pinhole_reference_wavelength({488, OME::Length::nanometer});
    });
    for (auto& laser : instrument.light_sources())
      tolerant([&] { (void)laser.wavelength_in_meters(), (void)laser.repetition_rate_in_hertz(); });
    for (auto& detector : instrument.detectors()) {
      tolerant([&] { (void)detector.type(), (void)detector.gain(); });
      tolerant([&] {
        (void)detector.dead_time_in_seconds();
        detector.set_type(OME::Detector::Type::SPAD_Array);
        detector.set_dead_time({2, OME::Time::nanosecond});
      });
    }
    for (auto& objective : instrument.objectives()) {
      tolerant([&] { (void)objective.immersion(), (void)objective.magnification(); });
      tolerant([&] { objective.set_immersion(OME::Objective::Immersion::Silicone); });
    }
    for (auto& filter : instrument.filters()) {
      tolerant([&] { (void)filter.type(); });
      tolerant([&] {
        (void)filter.cut_in_in_meters();
        filter.set_cut_out({1, OME::Length::micrometer});
      });
    }
  }
  if (auto* bands = ome.bands())
    for (auto& band : *bands)
      tolerant([&] { (void)band.name(), (void)band.color_map(), (void)band.type(); });
  if (auto* dyes = ome.dyes())
    for (auto& dye : *dyes) tolerant([&] { (void)dye.overlay_color_map(), (void)dye.record(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = load(std::string(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  const std::string text = written(*root, "writing a loaded document failed");

  const auto again = load(text);
  if (!again) fail("a written document does not load");
  if (written(*again, "writing a reloaded document failed") != text)
    fail("a reloaded document writes other text");

  OME::Root copy;
  try {
    copy = *root;
  } catch (const OME::Invalid_Argument&) {  // no fresh ID number left
  }
  if (!load(written(copy, "writing a copy failed"))) fail("a copied document does not load");
  drop_referents(copy);

  use_elements(*root);
  const std::string used = written(*root, "writing a used document failed");
  const auto reread = load(used);
  if (!reread) fail("a used document does not load");
  if (written(*reread, "writing a reloaded used document failed") != used)
    fail("a reloaded used document writes other text");

  root->ome().clear();
  if (!load(written(*root, "writing a cleared document failed")))
    fail("a cleared document does not load");
  return 0;
}

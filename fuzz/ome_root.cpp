// OME-XML documents on arbitrary input. Loading never crashes, hangs or runs away with
// memory; it either refuses the text with the model's errors or builds a document. A
// document that loads is written back and read again: the second load must succeed and
// write the same text. Copying the document into a new root, taking referents away from
// the references that name them and clearing it run the view bookkeeping of copies,
// links and removals under the sanitizers. The typed reads and writes of the instrument
// parts, dyes and bands, and plane visits of the images, run on the loaded document, whose
// text must then load again and write the same. Before them every value of the document is
// read through its typed getters (dates, enumerations, quantities, the extensions, the
// stage geometry and tile grid of the images, the shapes of the regions of interest),
// which must leave its text as it was; a date read is written back and must read as the
// same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "VelkIo/json/casts.hpp"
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

// Calls `f`, a read of stored values; the refusals of values that do not fit their typed
// reads (std::bad_variant_access, a colour map text that is no JSON), of geometry that
// contradicts itself (OME::Invalid_Data) and of an ROI without one rectangle are expected.
template <class F>
void reading(F f) {
  try {
    f();
  } catch (const std::bad_variant_access&) {
  } catch (const std::runtime_error&) {
  } catch (const OME::ROI::ROI_is_not_Single_Rectangle&) {
  }
}

// The stored values of the members of a view, one by one.
template <class... M>
void read_members(const M&... members) {
  (reading([&] { (void)members.read(); }), ...);
}

void read_plane(const OME::Plane& plane) {
  reading([&] { (void)plane.the_z(), (void)plane.the_t(), (void)plane.the_c(); });
  reading([&] { (void)plane.exposure_time(); });
  reading([&] { (void)plane.delta_t(); });
  reading([&] { (void)plane.position_in_meters(); });
}

void read_light_path(const OME::Light_Path& path) {
  reading([&] { (void)path.emission_cut_in_in_meters(); });
  reading([&] { (void)path.emission_cut_out_in_meters(); });
  reading([&] { (void)path.emission_band_in_meters(); });
  reading([&] { (void)path.primary_spherical_aberration(); });
  reading([&] { (void)path.primary_spherical_aberration_slope_z(); });
  for (const auto* filters :
       {&path.excitation_filter_references(), &path.emission_filter_references()})
    for (const auto& filter : *filters)
      if (const auto* referent = filter.referent()) reading([&] { (void)referent->type(); });
  if (const auto* extension = path.extension().referent())
    for (const auto* list :
         {&extension->excitation_filter_settings, &extension->emission_filter_settings})
      for (const auto& settings : *list)
        reading([&] {
          (void)settings.transmittance_range.cut_in_in_meters(),
              (void)settings.transmittance_range.cut_out_in_meters();
        });
}

void read_channel(const OME::Channel& channel) {
  reading([&] { (void)channel.name(), (void)channel.fluor(); });
  reading([&] { (void)channel.color_in_RGBA(), (void)channel.color_in_ARGB(); });
  reading([&] { (void)channel.pinhole_size_in_meters(); });
  reading([&] { (void)channel.excitation_wavelength_in_meters(); });
  reading([&] { (void)channel.emission_wavelength_in_meters(); });
  reading([&] { (void)channel.contrast_method(); });
  reading([&] { (void)channel.illumination_type(); });
  reading([&] { (void)channel.acquisition_mode(); });
  if (const auto* settings = channel.light_source()) {
    reading([&] { (void)settings->wavelength_in_meters(); });
    read_members(settings->attenuation);
  }
  if (const auto* settings = channel.detector())
    read_members(settings->offset, settings->gain, settings->voltage, settings->voltage_unit,
                 settings->zoom, settings->read_out_rate, settings->read_out_rate_unit,
                 settings->binning, settings->integration);
  reading([&] { (void)channel.dye(), (void)channel.band(); });
  reading([&] { (void)channel.color_map(); });
  reading([&] { (void)channel.overlay_color_map(); });
  reading([&] { (void)channel.excitation_repetition_rate_in_hertz(); });
  reading([&] { (void)channel.excitation_delay_in_seconds(); });
  reading([&] { (void)channel.deactivation_repetition_rate_in_hertz(); });
  reading([&] { (void)channel.deactivation_delay_in_seconds(); });
  reading([&] { (void)channel.deactivation_wavelength_in_meters(); });
  reading([&] { (void)channel.deactivation_z_component(); });
  reading([&] { (void)channel.deactivation_light_source(); });
  reading([&] { (void)channel.gating_width_in_seconds(); });
  reading([&] { (void)channel.gating_delay_in_seconds(); });
  reading([&] { (void)channel.line_accumulation(); });
  reading([&] { (void)channel.RESCUE_significance_level(); });
  reading([&] { (void)channel.signal_level_threshold(); });
  reading([&] { (void)channel.interpolation_threshold(); });
  reading([&] { (void)channel.detector_element_offsets_in_meters(); });
  read_light_path(channel.light_path());
}

// Everything an image derives from its values: the extension, the dates and plane times,
// the pixel grid, the stage positions, the rotation and the tile grid.
void read_image(const OME::Image& image) {
  reading([&] { (void)image.name(), (void)image.description(); });
  reading([&] { (void)image.acquisition_date(), (void)image.acquisition_end_date(); });
  reading([&] { (void)image.type(); });
  reading([&] { (void)image.scan_direction(); });
  reading([&] { (void)image.scan_curve(); });
  reading([&] { (void)image.frame_step(); });
  reading([&] { (void)image.line_step(); });
  reading([&] { (void)image.pixel_step(); });
  reading([&] { (void)image.derivation_description(); });
  for (const auto* list : {image.source_images(), image.parameter_images()})
    if (list)
      for (const auto& source : *list) (void)source.referent();
  reading([&] { (void)image.data_type(); });
  reading([&] { (void)image.storage_shape(), (void)image.size(), (void)image.stride(); });
  reading([&] { (void)image.tile_shape_in_voxels(); });
  reading([&] {
    (void)image.voxel_shape_in_meters(), (void)image.finite_voxel_shape_in_meters();
  });
  reading([&] { (void)image.time_increment_in_seconds(); });
  reading([&] { (void)image.lifetime_increment_in_seconds(); });
  reading([&] { (void)image.dimensions(); });
  reading([&] { (void)image.first_plane_exposure_time(); });
  reading([&] { (void)image.delta_t(0, 0), (void)image.start_t(0, 0); });
  const auto& settings = image.objective_settings();
  read_members(settings.correction_collar, settings.medium, settings.refractive_index);
  if (const auto* modulo = image.modulo().referent()) {
    reading([&] { (void)modulo->type_z(), (void)modulo->type_c(), (void)modulo->type_t(); });
    reading([&] { (void)modulo->range_z(); });
    reading([&] { (void)modulo->range_c(); });
    reading([&] { (void)modulo->range_t(); });
    for (int type = 1; type <= 6; ++type)
      reading([&] { (void)modulo->range(static_cast<OME::Image_Modulo_Type>(type)); });
  }
  reading([&] {
    (void)image.rotation_angle_in_radians(), (void)image.rotation_angle_in_degrees();
  });
  reading([&] { (void)image.rotation(); });
  reading([&] {
    const auto& positions = image.positions_in_meters();
    for (std::size_t n = 0; n < positions.size(); ++n) (void)image.position_in_meters(n);
  });
  reading([&] { (void)image.positions(); });
  reading([&] { (void)image.tile_shape_in_meters(), (void)image.shape_in_meters(); });
  reading([&] { (void)image.position_in_meters(); });
  reading([&] { (void)image.tile_grid_step_in_meters(); });
  reading([&] { (void)image.positions_in_tile_grid(); });
  reading([&] { (void)image.paraxial_region(), (void)image.normalized_stencils(); });
  for (const auto& channel : image.channels()) read_channel(channel);
  for (const auto& plane : image.planes()) read_plane(plane);
}

void read_shape(const OME::Shape& shape) {
  read_members(shape.the_z, shape.the_t, shape.the_c, shape.a00, shape.a10, shape.a01,
               shape.a11, shape.a02, shape.a12);
}

void read_roi(const OME::ROI& roi) {
  reading([&] { (void)roi.name(), (void)roi.description(); });
  reading([&] { (void)roi.single_rectangle(); });
  reading([&] { (void)roi.rotation_angle_in_radians(); });
  reading([&] { (void)roi.position_in_meters(); });
  reading([&] { (void)roi.shape_in_meters(); });
  for (const auto& line : roi.lines()) {
    read_shape(line);
    read_members(line.x1, line.x2, line.y1, line.y2);
  }
  for (const auto& rectangle : roi.rectangles()) {
    read_shape(rectangle);
    read_members(rectangle.x, rectangle.y, rectangle.width, rectangle.height);
    reading([&] { (void)rectangle.rotation_angle_in_radians(); });
    reading([&] { (void)rectangle.position_in_meters(); });
    reading([&] { (void)rectangle.shape_in_meters(); });
    if (const auto* extension = rectangle.extension().referent())
      read_members(extension->position_x_unit, extension->position_y_unit,
                   extension->position_z, extension->size_x_unit, extension->size_y_unit,
                   extension->size_z);
  }
}

void read_folder(const OME::Folder& folder) {
  reading([&] { (void)folder.name(), (void)folder.description(); });
  reading([&] { (void)folder.creation_date(); });
  reading([&] { (void)folder.has_bookmark(), (void)folder.is_overview(); });
  reading([&] { (void)folder.processing_grid(); });
}

void read_instrument(const OME::Instrument& instrument) {
  read_members(instrument.microscope().type, instrument.microscope().manufacturer,
               instrument.microscope().model);
  for (const auto& source : instrument.light_sources())
    read_members(source.power, source.power_unit, source.type, source.laser_medium,
                 source.frequency_multiplication, source.tuneable, source.pulse,
                 source.pockel_cell);
  for (const auto& detector : instrument.detectors())
    read_members(detector.voltage, detector.voltage_unit, detector.offset, detector.zoom,
                 detector.amplification_gain);
  for (const auto& objective : instrument.objectives()) {
    reading([&] { (void)objective.lens_NA(); });
    read_members(objective.correction, objective.working_distance,
                 objective.working_distance_unit, objective.iris);
  }
  for (const auto& filter : instrument.filters()) {
    reading([&] { (void)filter.cut_out_in_meters(); });
    read_members(filter.filter_wheel, filter.transmittance_range().transmittance);
  }
}

// Reads every value of the document, each on its own: a read that refuses its stored
// value stops no other.
void read_values(const OME::Root& root) {
  const auto& ome = root.ome();
  reading([&] { (void)ome.creator(); });
  reading([&] { (void)ome.UUID(); });
  for (const auto& project : ome.projects())
    reading([&] { (void)project.name(), (void)project.description(); });
  for (const auto& dataset : ome.datasets())
    reading([&] { (void)dataset.name(), (void)dataset.description(); });
  for (const auto& annotation : ome.annotations())
    reading([&] { (void)annotation.name_space(), (void)annotation.description(); });
  if (const auto* dyes = ome.dyes())
    for (const auto& dye : *dyes)
      reading([&] {
        (void)dye.name(), (void)dye.emission_wavelength_in_meters();
        (void)dye.lifetime_in_seconds();
      });
  if (const auto* bands = ome.bands())
    for (const auto& band : *bands)
      reading([&] { (void)band.first_dye(), (void)band.emission_wavelength_in_meters(); });
  for (const auto& instrument : ome.instruments()) read_instrument(instrument);
  for (const auto& image : ome.images()) read_image(image);
  for (const auto& roi : ome.rois()) read_roi(roi);
  for (const auto& folder : ome.folders()) read_folder(folder);
}

// A date that reads is written back as text with its offset; read again it must be the
// same instant.
template <class Get, class Set>
void rewrite_date(Get get, Set set) {
  std::optional<JSON::Time_Point> date;
  reading([&] { date = get(); });
  if (!date) return;
  set(*date);
  if (get() != date) fail("a date does not read back as the instant written");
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
  for (auto& image : ome.images())
    rewrite_date([&] { return image.acquisition_date(); },
                 [&](JSON::Time_Point date) { image.set_acquisition_date(date); });
  for (auto& folder : ome.folders())
    rewrite_date([&] { return folder.creation_date(); },
                 [&](JSON::Time_Point date) { folder.set_creation_date(date); });
}

}  // namespace

// Local times are read and written in a zone of whole-hour offsets with daylight saving
// time, the same on every machine, so that a run repeats anywhere as it ran. (The offsets
// of a zone's historic local mean time have seconds, which the minutes of a written
// offset do not hold: such a date would not read back as the instant written.)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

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

  read_values(*root);
  if (written(*root, "writing a read document failed") != text)
    fail("reading the values of a document changed its text");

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

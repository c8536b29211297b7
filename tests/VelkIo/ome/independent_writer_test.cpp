// Documents of an independent OME-XML writer (tifffile's OmeXml, run in the project's
// Python environment) load, resolve and write back; what the model reads of them agrees
// with what was written. Skipped when the environment lacks the writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "VelkIo/ome/root.hpp"
#include "support/temp_dir.hpp"

#ifndef LYTH_TEST_PYTHON
// This default applies when the build defines no interpreter of its own. The value becomes the
// first word of a shell command and is also named in the skip message, so it has to be something
// the shell can run.
#define LYTH_TEST_PYTHON "python3"
#endif

namespace {

namespace fs = std::filesystem;

// Writes one document per case into the folder given as its argument. The writer has no
// instrument elements: the last case gets an instrument and objective settings added to
// its text.
constexpr const char* writer_script = R"py(
import sys
try:
    import tifffile
except ImportError:
    sys.exit(3)

def write(name, *images, edit=None):
    ome = tifffile.OmeXml()
    for dtype, shape, stored, axes, metadata in images:
        ome.addimage(dtype, shape, stored, axes=axes, **metadata)
    text = ome.tostring()
    if edit:
        text = edit(text)
    with open(f'{sys.argv[1]}/{name}.xml', 'w', encoding='utf-8') as f:
        f.write(text)

write('channels', ('uint16', (3, 64, 32), (3, 1, 1, 64, 32, 1), 'CYX', dict(
    Name='cells', PhysicalSizeX=0.25, PhysicalSizeY=0.25, PhysicalSizeXUnit='µm',
    Channel={'Name': ['DAPI', 'GFP', 'RFP'], 'EmissionWavelength': [461, 510, 610],
             'Color': [-16776961, 16711935, -65281]})))
write('z_series', ('float32', (10, 16, 16), (10, 1, 1, 16, 16, 1), 'ZYX', dict(
    PhysicalSizeZ=2.0, PhysicalSizeZUnit='nm',
    Plane={'PositionZ': [0.5 * i for i in range(10)], 'PositionZUnit': ['mm'] * 10})))
write('time_series', ('uint8', (5, 2, 8, 8), (10, 1, 1, 8, 8, 1), 'TCYX', dict(
    TimeIncrement=1.5, TimeIncrementUnit='s',
    Plane={'DeltaT': [0.5 * i for i in range(10)], 'ExposureTime': [10] * 10,
           'ExposureTimeUnit': ['ms'] * 10})))
write('lifetime', ('uint16', (2, 4, 8, 8), (8, 1, 1, 8, 8, 1), 'THYX', {}))

def instrument(text):
    text = text.replace('<Image ID="Image:0" Name="Image0">',
        '<Instrument ID="Instrument:0"><Objective ID="Objective:0" Immersion="Oil"'
        ' NominalMagnification="63"/></Instrument><Image ID="Image:0" Name="Image0">'
        '<InstrumentRef ID="Instrument:0"/><ObjectiveSettings ID="Objective:0"'
        ' Medium="Oil" RefractiveIndex="1.518"/>', 1)
    return text
write('instrument', ('int16', (2, 8, 8), (2, 1, 1, 8, 8, 1), 'CYX', {}), edit=instrument)
)py";

// The script runs once for the whole suite, and its outcome and folder are kept in static members.
// Each test parses its own Root from the text, so a test that changes the model, as TimeSeries
// does, leaves the others unaffected.
class Independent_Writer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("lyth_ome_writer");
    folder_ = scratch_->path();
    const fs::path script = folder_ / "write.py";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the script before the interpreter opens it.
    std::ofstream(script) << writer_script;
    // The folder is passed as sys.argv[1], where the script puts one XML file per case. Output is
    // discarded, so the exit status is what tells success from failure.
    const std::string command = std::string(LYTH_TEST_PYTHON) + " " + script.string() + " " +
                                folder_.string() + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it is decoded first. The script's
    // exit 3 for a missing tifffile, the shell's 127 for a missing interpreter and Python's 1 for
    // an uncaught exception each leave this false, and the tests are skipped.
    written_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // A skip raised in SetUp keeps the test body from running, so text_of is not asked for files
  // that were not written.
  void SetUp() override {
    if (!written_)
      GTEST_SKIP() << "tifffile is not available to " << LYTH_TEST_PYTHON
                   << " (bash scripts/setup.sh installs it into build/venv)";
  }

  // The document `name` as written, loaded; the text it writes back loads again to the
  // same text.
  static std::string text_of(const char* name) {
    // A file that cannot be opened gives an empty string here, with no error at this point.
    std::ifstream in(folder_ / (std::string(name) + ".xml"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The comparison starts from the model's own output, not the writer's text, because loading may
  // change the form, as with the TIFF pages that become MetadataOnly. What must hold is that a
  // second pass changes nothing more.
  static void round_trip(const OME::Root& root) {
    const std::string xml = root.XML();
    OME::Root again(xml);
    EXPECT_EQ(again.XML(), xml);
  }

  static inline std::unique_ptr<test_support::TempDir> scratch_;
  static inline fs::path folder_;
  static inline bool written_ = false;
};

TEST_F(Independent_Writer, MultiChannelImage) {
  OME::Root root(text_of("channels"));
  round_trip(root);
  const auto& image = root.ome().images().front();
  EXPECT_EQ(*image.name(), "cells");
  // The shape runs from the fastest axis to the slowest, the reverse of the script's CYX shape (3,
  // 64, 32): X 32, Y 64, C 3, then two axes of length one.
  EXPECT_EQ(image.storage_shape(), (std::vector<std::size_t>{32, 64, 3, 1, 1}));
  ASSERT_EQ(image.number_of_channels(), 3u);
  EXPECT_EQ(*image.channel(1)->name(), "GFP");
  // 0.25 µm is 0.25 * 1e-6 = 2.5e-7 m.
  EXPECT_DOUBLE_EQ(image.voxel_size_x_in_meters(), 2.5e-7);
  // The writer's TIFF pages are not the container's: the pixels become metadata only.
  EXPECT_EQ(root.XML().find("TiffData"), std::string::npos);
  EXPECT_NE(root.XML().find("<MetadataOnly/>"), std::string::npos);
}

TEST_F(Independent_Writer, ZSeriesWithPlanePositions) {
  OME::Root root(text_of("z_series"));
  round_trip(root);
  const auto& image = root.ome().images().front();
  EXPECT_EQ(image.data_type(), OME::Image::Data_Type::float_);
  EXPECT_DOUBLE_EQ(image.voxel_size_z_in_meters(), 2e-9);
  ASSERT_EQ(image.planes().size(), 10u);
  // The braces zero the C and T components, so setting Z alone selects plane 4. Its position was
  // written as 0.5 * 4 = 2.0 mm, which is 2e-3 m.
  OME::Image::ZCT_Tuple address{};
  address[OME::Image::z_component] = 4;
  EXPECT_DOUBLE_EQ(image.plane(address)->position_z_in_meters(), 2e-3);
}

TEST_F(Independent_Writer, TimeSeries) {
  OME::Root root(text_of("time_series"));
  round_trip(root);
  auto& image = root.ome().images().front();
  EXPECT_EQ(image.dimensions().t, 5u);
  EXPECT_EQ(image.dimensions().c, 2u);
  EXPECT_DOUBLE_EQ(image.time_increment_in_seconds(), 1.5);
  // The script writes 10 ms for each plane, hence 0.01 s.
  EXPECT_DOUBLE_EQ(image.first_plane_exposure_time()->count(), 0.01);
  // The assertion guards the dereference that follows. With T slowest, T 3 and C 0 give plane
  // index 3 * 2 + 0 = 6, and DeltaT there is 0.5 * 6 = 3.0.
  ASSERT_TRUE(image.delta_t(3, 0));
  EXPECT_DOUBLE_EQ(image.delta_t(3, 0)->count(), 3.0);  // the plane of T 3, C 0 is the seventh
  // The model can grow the series it read.
  EXPECT_EQ(image.add_t(), 2u * 8 * 8);
  // Growing must survive a write and a reload: the five time points written by the script are now
  // six.
  OME::Root again(root.XML());
  EXPECT_EQ(again.ome().images().front().dimensions().t, 6u);
}

TEST_F(Independent_Writer, LifetimeModulo) {
  OME::Root root(text_of("lifetime"));
  round_trip(root);
  const auto& image = root.ome().images().front();
  // The script's THYX shape (2, 4, 8, 8) has 2 time points of 4 lifetime steps each. The model
  // keeps the two counts apart in its dimensions, while the storage shape folds them into one last
  // axis of 2 * 4 = 8.
  const auto d = image.dimensions();
  EXPECT_EQ(d.t, 2u);
  EXPECT_EQ(d.modulo_t, 4u);
  EXPECT_EQ(d.modulo_type_t, OME::Image::Modulo::Type::lifetime);
  EXPECT_EQ(image.storage_shape(), (std::vector<std::size_t>{8, 8, 1, 1, 8}));
}

TEST_F(Independent_Writer, InstrumentAndObjectiveSettings) {
  OME::Root root(text_of("instrument"));
  round_trip(root);
  const auto& image = root.ome().images().front();
  // Addresses are compared, so the reference must resolve to the instrument held by this document
  // and not to an equal copy. The same goes for the objective below.
  EXPECT_EQ(image.instrument(), &root.ome().instruments().front());
  const auto& settings = image.objective_settings().child();
  EXPECT_EQ(settings.referent(), &root.ome().objectives()->front());
  EXPECT_EQ(*settings.medium.value(), JSON::Value("Oil"));
  EXPECT_EQ(*settings.refractive_index.read(), 1.518);
}

}  // namespace

// The OME-XML document of a container file, read as a user opening the file reads it: a
// small file whose "ome_xml" file tag holds the input is written, opened for reading, and
// its metadata document taken. That never crashes, hangs or runs away with memory; it
// gives a document or refuses the tag with the model's errors. A document it gives is
// saved in a new file, whose document, read again, writes the same text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/json/xml_reader.hpp"
#include "VelkIo/ome/root.hpp"
#include "support/fuzz_files.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using Velk::bf::DiskFile;

using test_support::fail;

const test_support::ScratchDir& scratch() {
  static const test_support::ScratchDir dir("fuzz_vbf_ome_xml");
  return dir;
}

// Writes a file without stacks whose only file tag is "ome_xml", holding `text` as it is.
void write_file(const std::filesystem::path& path, const std::string& text) {
  auto file = Velk::create_file(false);
  file->open(path, DiskFile::Write);
  Velk::bf::FileInterface* raw = file.get();
  file->set_write_metadata_cb([raw, &text] { raw->write_tag("ome_xml", text); });
  file->close();
}

// The text of the document of the file at `path`; false when the model refuses its tag.
bool document_text(const std::filesystem::path& path, std::string& text) {
  auto file = Velk::open_file(path, DiskFile::Read);
  try {
    text = file->metadata().XML();
    return true;
  } catch (const JSON::XML_Reader::Unexpected&) {
  } catch (const std::bad_variant_access&) {  // attribute text or ID prefix
  } catch (const OME::Invalid_Data&) {         // modulo steps, sizes beyond 64 bits
  } catch (const std::invalid_argument&) {     // a missing referent, no fresh ID number,
                                               // an older dye colour that is no number
  } catch (const std::out_of_range&) {          // an older dye colour beyond 64 bits
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = scratch().root;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text;
  try {
    write_file(dir / "in.vbf", input);
  } catch (const std::exception& e) {
    fail("writing the file failed", &e);
  }
  if (!document_text(dir / "in.vbf", text)) return 0;

  // Saved as the file's document, as a user saving the file does.
  try {
    auto saved = Velk::create_file(false);
    saved->open(dir / "out.vbf", DiskFile::Write);
    saved->set_tag("ome_xml", text);
    saved->close();
  } catch (const std::exception& e) {
    fail("saving a document that was read failed", &e);
  }
  std::string again;
  if (!document_text(dir / "out.vbf", again)) fail("a saved document does not load");
  if (again != text) fail("a saved document reads back as other text");
  return 0;
}

// Opening a container file from arbitrary bytes and reading every stack: whatever the file
// holds, opening and reading either deliver or throw; they never crash, hang or allocate
// what the file cannot justify. Jobs run inline, so the parallel paths are taken without
// threads. A file whose writer never closed it is read again without its file tags. A file
// that opens is opened once more with a read-metadata callback: the scan of its tag section
// opens it too and names the keys of its file tags, and read_tag gives each value as the
// first opening read it (a place past the end of the file is refused, and the file reads on).
//
// Input: the bytes of the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/fuzz_fail.hpp"

namespace {

using namespace Velk::bf;
using test_support::fail;

// At most this many samples of a stack are read at once.
constexpr std::size_t _s_most = 1 << 16;

ThreadingSupport inline_jobs() {
  ThreadingSupport support;
  support.count = 2;
  support.launch = [](std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    task();
    return task.get_future();
  };
  return support;
}

void read_stack(const StackInterface& stack) {
  const std::size_t n = stack.number_of_elements();
  const int type = stack.type();
  const std::size_t size = velk_dt_get_size(type);
  // The first samples in the stack's own type, in two reads.
  std::vector<unsigned char> out(std::min(n, _s_most) * size);
  std::size_t position = 0;
  const std::size_t half = std::min(n, _s_most) / 2;
  stack.read(type, out.data(), nullptr, half, position);
  if (position != exhausted) {
    position = continue_reading;
    stack.read(type, out.data(), nullptr, std::min(n, _s_most) - half, position);
  }
  // A few from the middle, converted (complex samples split).
  if (n > 0) {
    std::vector<double> re(16), im(16);
    position = n / 2;
    const bool complex = (type & velk_dt_complex_flag) != 0;
    stack.read(velk_dt_double, re.data(), complex ? im.data() : nullptr, 16, position);
  }
}

// Opens `bytes` with a read-metadata callback; `loaded` is the same file opened plainly.
void scan_tags(std::vector<unsigned char>& bytes, const FileInterface& loaded) {
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
  if (!stream) return;
  std::unique_ptr<FILE, int (*)(FILE*)> owner(stream, std::fclose);
  auto file = Velk::create_file(false);
  std::map<std::string, FileInterface::TagFileLocation> found;
  file->set_read_metadata_cb([&](std::map<std::string, FileInterface::TagFileLocation> tags) {
    found = std::move(tags);
  });
  try {
    file->attach(stream, DiskFile::Read);
  } catch (const std::exception& e) {
    fail("a file that opens does not open with a read-metadata callback", &e);
  }
  auto same = [&](const std::string& key, const FileInterface::TagFileLocation& location) {
    try {
      if (file->read_tag(location) != loaded.tag(key)) fail("read_tag gives another value");
    } catch (const std::exception& e) {
      fail("read_tag refuses a place that the scan found", &e);
    }
  };
  for (const auto& [key, location] : found) same(key, location);
  bool refused = false;
  try {
    file->read_tag({bytes.size(), 1});
  } catch (const std::exception&) {
    refused = true;
  }
  if (!refused) fail("read_tag reads past the end of the file");
  if (!found.empty()) same(found.begin()->first, found.begin()->second);
  if (file->get_num_stacks() != loaded.get_num_stacks())
    fail("the scan of the tags changes the stacks found");
  for (std::uint64_t i = 0; i < file->get_num_stacks(); ++i) {
    try {
      read_stack(*file->get_stack(i));
    } catch (const std::exception&) {
    }
  }
  file->detach();
}

void open_and_read(std::vector<unsigned char>& bytes, bool metadata_less) {
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
  if (!stream) return;
  std::unique_ptr<FILE, int (*)(FILE*)> owner(stream, std::fclose);
  auto file = Velk::create_file(metadata_less);
  file->set_threading_support(inline_jobs());
  try {
    file->attach(stream, DiskFile::Read);
  } catch (const std::runtime_error& e) {
    if (!metadata_less && std::string(e.what()) == "File incomplete. Metadata missing.")
      open_and_read(bytes, true);
    return;
  }
  for (std::uint64_t i = 0; i < file->get_num_stacks(); ++i) {
    try {
      read_stack(*file->get_stack(i));
      file->get_stack(i)->get_aligned_compressed_chunk_ranges({0, 65536});
    } catch (const std::exception&) {
    }
    try {
      file->seek_to_end_of_stack(static_cast<std::uint32_t>(i));
    } catch (const std::exception&) {
    }
  }
  if (!metadata_less) scan_tags(bytes, *file);
  file->detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Warnings (stacks left out of an unfinished file, segments that end oddly) are
  // expected here.
  VelkError::set_global_warning_callback([](const VelkError&) {});
  std::vector<unsigned char> bytes(data, data + size);
  try {
    open_and_read(bytes, false);
  } catch (const std::exception&) {
  }
  return 0;
}

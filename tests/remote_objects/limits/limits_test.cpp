// Every path that takes a finite resource, run into the end of it: one table of rows (what
// takes the resource: the writers, the makers of shared-memory segments, making clients,
// servers and connections, large stacks, messages and documents) and columns (the limit it
// meets). Each cell runs in a child process of its own, which sets the limit up (a mount
// namespace of its own for a small file system, a resource limit), runs the row, lifts the
// limit and runs the row once more, and reports both outcomes through a pipe: nothing of a
// limit or a mount reaches the test's own process. The cell passes when the child ended by
// exit (no signal), the run under the limit failed with the system's reason in its text,
// nothing passed for written that does not read back whole, and the run after the limit
// was lifted succeeded: the process goes on working.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "VelkIo/core/array.hpp"
#include "VelkIo/core/error.hpp"
#include "VelkIo/data/archive.hpp"
#include "VelkIo/data/bf/compacter.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/raw_image.hpp"
#include "VelkIo/data/common.hpp"
#include "VelkIo/json/json.hpp"
#include "VelkIo/json/xml_writer.hpp"
#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "VelkIo/props/xml.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_objects/server/launcher.hpp"
#include "remote_transport/client.hpp"
#include "support/forked.hpp"
#include "support/limited_child.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

// Sanitizers reserve terabytes of address space for their shadow memory: no limit of the
// address space leaves such a process room to run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LYTH_LIMITS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LYTH_LIMITS_SANITIZED 1
#endif
#endif
#ifndef LYTH_LIMITS_SANITIZED
#define LYTH_LIMITS_SANITIZED 0
#endif

namespace {

namespace fs = std::filesystem;

// ---- the columns --------------------------------------------------------------------------------

enum class Column {
  full_device,    // the file is /dev/full
  small_disk,     // a small tmpfs over the folder, in a mount namespace of the child's
  small_shm,      // a small tmpfs over /dev/shm, likewise
  file_size,      // RLIMIT_FSIZE, SIGXFSZ ignored
  descriptors,    // RLIMIT_NOFILE: no descriptor left
  processes,      // RLIMIT_NPROC: no thread or process more (as an unprivileged user)
  address_space,  // RLIMIT_AS: a little more than the process has mapped
};

struct Column_Info {
  Column column;
  const char* name;
  // What a failure's text says for want of the resource; one of them will do.
  std::vector<std::string> reasons;
};

const Column_Info columns[] = {
    {Column::full_device, "FullDevice", {"No space left on device"}},
    {Column::small_disk, "SmallDisk", {"No space left on device"}},
    {Column::small_shm, "SmallShm", {"No space left on device"}},
    {Column::file_size, "FileSize", {"File too large"}},
    {Column::descriptors, "Descriptors", {"Too many open files"}},
    {Column::processes, "Processes", {"Resource temporarily unavailable"}},
    // The library's own word for it where it catches std::bad_alloc: "Out of memory.".
    {Column::address_space,
     "AddressSpace",
     {"Cannot allocate memory", "bad_alloc", "Out of memory"}},
};

// Why the column cannot run in this build, or "".
std::string unbuildable(Column column) {
  if (column == Column::address_space && LYTH_LIMITS_SANITIZED)
    return "a sanitizer maps far more address space than any limit leaves; this column runs in a "
           "build without sanitizers";
  // UndefinedBehaviorSanitizer checks an object's dynamic type through a pipe of its own the
  // first time it meets the type (its vptr cache holds a few): with no descriptor left it
  // reports sound objects as ones with an invalid vptr, and ends the process.
  if (column == Column::descriptors &&
      ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss_abort"))
    return "UndefinedBehaviorSanitizer's check of dynamic types needs descriptors of its own, "
           "which this limit leaves none of; this column runs in a build without it";
  return "";
}

const Column_Info& info(Column column) {
  for (const auto& c : columns)
    if (c.column == column) return c;
  throw std::logic_error("no such column");
}

// The sizes that cross the limits: a tmpfs of small_disk_bytes, files limited to
// file_size_bytes, what a row writes to a file or a segment (file_bytes) well beyond both,
// and what a row makes in memory (memory_bytes) well beyond the room above the mapped
// address space (memory_room), and beyond the 64 MiB that the allocator reserves for each
// arena of another thread, which it fills without a new mapping (and so past the limit).
constexpr std::size_t small_disk_bytes = 64 << 10;
constexpr std::size_t file_size_bytes = 32 << 10;
constexpr std::size_t file_bytes = 256 << 10;
constexpr std::size_t memory_room = 4 << 20;
constexpr std::size_t memory_bytes = 72 << 20;

// ---- what a row works with ----------------------------------------------------------------------

// Where a row's run puts what it makes, and how large that is.
struct Place {
  fs::path folder;       // the row may fill it (on small_disk the small tmpfs)
  fs::path work;         // never limited: sources a row prepares
  bool full_device;      // the row's file is /dev/full
  bool in_memory;        // the row writes to memory, not to a file
  std::size_t bytes;     // about what the row writes
  std::size_t file_limit;  // the bytes a file may take (small_disk, file_size), else 0
  int attempt;           // 0 under the limit, 1 with the limit lifted

  // The row's file `name`: /dev/full under that limit; each attempt has files of its own.
  fs::path file(const std::string& name) const {
    if (full_device && attempt == 0) return "/dev/full";
    return folder / (std::to_string(attempt) + "-" + name);
  }
};

// A run: "" when it succeeded (and what it wrote reads back whole), else the failure's text.
using Run = std::function<std::string(const Place&)>;

struct Row {
  const char* name;
  std::vector<Column> columns;
  // Runs before the limit is set, in the child: makes what the row needs (a server, a
  // source file, a large value) and gives the row's run.
  std::function<Run(const Place&)> make;
  // A writer to a std::ostream, whose failure holds no system's reason: the stream's
  // exception is the report ("basic_ios::clear: iostream error").
  bool to_stream = false;
  // A maker of a shared-memory segment of the bytes the row takes: its failure says so,
  // with the size, in this sentence whatever the system refused.
  bool makes_segment = false;
};

// What a row makes or writes, about (Place::bytes).
std::size_t row_bytes(Column column) { return column == Column::address_space ? memory_bytes : file_bytes; }

// What the refusal of a segment of `bytes` says, for want of the resource that `reason` names.
std::string segment_refused(std::size_t bytes, const std::string& reason) {
  return fmt::format("Cannot make a shared memory segment of {} bytes in /dev/shm: {}.", bytes, reason);
}

// The text of what `f` throws, "" when it returns.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
  return "";
}

// Something that passed for written and does not read back whole: a text that names no
// reason, which fails the cell.
std::string not_whole(const std::string& what, const std::string& why = "") {
  return "PASSED FOR WRITTEN but does not read back whole: " + what + (why.empty() ? "" : ": " + why);
}

std::vector<std::uint16_t> counting(std::size_t n) {
  std::vector<std::uint16_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<std::uint16_t>(i * 7 + 3);
  return values;
}

// The warnings given on the library's warning channel while it lives (what() of each).
class Warnings {
 public:
  Warnings() {
    VelkError::set_global_warning_callback([this](const VelkError& e) {
      std::lock_guard lock(mutex_);
      texts_.push_back(e.what());
    });
  }
  ~Warnings() { VelkError::set_global_warning_callback({}); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The test host published on loopback, for the rows that need a peer.
struct Hosted {
  // `message_bytes`: the largest message, when it is more than the default's.
  explicit Hosted(std::size_t message_bytes = 0) {
    launcher.create(host.application());
    Remote::Server::Configuration c;
    c.threads = 2;
    c.endpoints = {{"127.0.0.1", 0}};
    if (message_bytes) c.limits.max_message_bytes = c.limits.max_send_queue_bytes = message_bytes;
    launcher.start(c);
    port = launcher.listening_endpoints().at(0).port();
  }
  Remote::lyth::Client::Configuration client_configuration() const {
    Remote::lyth::Client::Configuration k;
    k.host = "127.0.0.1";
    k.port = port;
    return k;
  }
  test_host::Host host;  // outlives the server
  Remote::Server::Launcher<Remote::Application> launcher;
  std::uint16_t port = 0;
};

// A run that calls the host (published before the limit): its failure is what `call` throws.
Run calling_host(std::function<void(const Hosted&)> call) {
  auto hosted = std::make_shared<Hosted>();
  return [hosted, call = std::move(call)](const Place&) { return failure_of([&] { call(*hosted); }); };
}

// ---- the rows -----------------------------------------------------------------------------------

// A VBF file of one stack of uint16 samples; closed with close(), or let go. Where files
// have a size limit, the stack takes all but a little of it, and the bytes that only
// closing writes (the tag section with the OME document) cross it: the failure comes as
// the file is closed, or let go.
Run vbf_file(const Place& place, bool closed) {
  std::size_t samples = place.bytes / 2;
  if (place.file_limit) {
    // A probe without a limit: the bytes before the tag section (its position is the
    // header's field at 26) that are no samples, and the tag section's.
    const auto probe = place.work / "probe.vbf";
    const auto values = counting(512);
    auto file = Velk::open_file(probe, Velk::bf::DiskFile::Write);
    file->add_stack(velk_dt_uint16, {values.size()}, false)
        ->write(velk_dt_uint16, values.data(), nullptr, values.size());
    file->close();
    const std::string bytes = test_support::read_file(probe);
    std::uint64_t tags = 0;
    std::memcpy(&tags, bytes.data() + 26, sizeof tags);
    const std::size_t head = tags - 2 * values.size(), tail = bytes.size() - tags;
    samples = (place.file_limit - head - tail / 2) / 2;
  }
  return [closed, samples](const Place& place) -> std::string {
    const auto path = place.file("stack.vbf");
    const auto values = counting(samples);
    Warnings warnings;
    std::string failure = failure_of([&] {
      auto file = Velk::open_file(path, Velk::bf::DiskFile::Write);
      auto stack = file->add_stack(velk_dt_uint16, {values.size()}, false);
      stack->write(velk_dt_uint16, values.data(), nullptr, values.size());
      if (closed) file->close();
    });
    if (!failure.empty()) return failure;
    // Let go: its failure may only be told on the warning channel, naming the file.
    for (const auto& text : warnings.texts()) {
      if (text.find(path.string()) == std::string::npos)
        return "a warning that does not name " + path.string() + ": " + text;
      failure += text;
    }
    if (!failure.empty()) return failure;
    if (place.full_device && place.attempt == 0) return not_whole(path.string());
    std::string read = failure_of([&] {
      auto file = Velk::open_file(path, Velk::bf::DiskFile::Read);
      std::vector<std::uint16_t> back(values.size());
      if (file->get_num_stacks() != 1) throw std::runtime_error("not one stack");
      file->get_stack(0)->read(velk_dt_uint16, back.data(), nullptr);
      if (back != values) throw std::runtime_error("other samples");
    });
    return read.empty() ? "" : not_whole(path.string(), read);
  };
}

// A property tree of numbers of some 18 digits (for 8 bytes each) as `what`, the text that
// `text_of` makes of it.
Run property_text(const Place& place, const char* what, std::string (*text_of)(const OProp&)) {
  auto tree = std::make_shared<OProp>();
  auto& numbers = (*tree)["numbers"].set_arr<double>(place.bytes / 16);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = 1.0 / 3 + static_cast<double>(i);
  return [tree, what, text_of](const Place& place) -> std::string {
    std::string text;
    std::string failure = failure_of([&] { text = text_of(*tree); });
    if (!failure.empty()) return failure;
    return text.size() > place.bytes ? "" : not_whole(what);
  };
}

// Text in a stream: to a file, or (for the memory column) to a string. A stream holds no
// system's reason: its exception, or its failed state, is the report.
std::string to_stream(const Place& place, const std::string& name,
                      const std::function<void(std::ostream&)>& write, std::string* text) {
  if (place.in_memory) {
    std::ostringstream out;
    out.exceptions(std::ios::badbit | std::ios::failbit);
    std::string failure = failure_of([&] { write(out); });
    if (!failure.empty()) return failure;
    *text = std::move(out).str();
    return "";
  }
  const auto path = place.file(name);
  std::ofstream out;
  out.exceptions(std::ios::badbit | std::ios::failbit);
  std::string failure = failure_of([&] {
    out.open(path, std::ios::binary | std::ios::trunc);
    write(out);
    out.close();
  });
  if (!failure.empty()) return failure;
  if (place.full_device && place.attempt == 0) return not_whole(path.string());
  *text = test_support::read_file(path);
  return "";
}

const Row rows[] = {
    {"JsonWrite",
     {Column::full_device, Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) -> Run {
       JSON::Array many;
       for (std::size_t i = 0; i < place.bytes / 40; ++i) many.emplace_back(std::string(36, 'q'));
       auto value = std::make_shared<JSON::Value>(std::move(many));
       return [value](const Place& place) -> std::string {
         const auto path = place.file("value.json");
         std::string failure = failure_of([&] { JSON::write(*value, path); });
         if (!failure.empty()) return failure;
         if (place.full_device && place.attempt == 0) return not_whole(path.string());
         return test_support::read_file(path) == JSON::dump(*value, true) ? "" : not_whole(path.string());
       };
     }},
    {"PropertyXml",
     {Column::address_space},
     [](const Place& place) {
       return property_text(place, "the XML text", [](const OProp& tree) { return velk_export_xml(tree, velk_xml_root); });
     }},
    {"PropertyJson",
     {Column::address_space},
     [](const Place& place) { return property_text(place, "the JSON text", velk_export_json); }},
    {"XmlElementMap",
     {Column::full_device, Column::small_disk, Column::file_size, Column::address_space},
     [](const Place& place) -> Run {
       auto document = std::make_shared<JSON::Value>(JSON::Object{
           {"r", JSON::Array{JSON::Object{{"a", std::string(place.bytes, 'x')}}}}});
       return [document](const Place& place) -> std::string {
         std::string text;
         std::string failure = to_stream(
             place, "map.xml", [&](std::ostream& out) { JSON::write_to_XML(*document, out); }, &text);
         if (!failure.empty()) return failure;
         return text.size() > place.bytes && text.find(R"(<r a=")") != std::string::npos
                    ? ""
                    : not_whole("the XML text");
       };
     },
     true},
    {"OmeXml",
     {Column::full_device, Column::small_disk, Column::file_size, Column::address_space},
     [](const Place& place) -> Run {
       auto root = std::make_shared<OME::Root>();
       root->ome().images().emplace_back()->set_description(std::string(place.bytes, 'd'));
       return [root](const Place& place) -> std::string {
         std::string text;
         std::string failure = to_stream(
             place, "ome.xml", [&](std::ostream& out) { root->write_XML(out); }, &text);
         if (!failure.empty()) return failure;
         const bool whole = text.size() > place.bytes && OME::Root(text).XML() == text;
         return whole ? "" : not_whole("the OME-XML text");
       };
     },
     true},
    {"VbfFileClosed",
     {Column::full_device, Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) { return vbf_file(place, true); }},
    {"VbfFileLetGo",
     {Column::full_device, Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) { return vbf_file(place, false); }},
    {"CompactingCopy",
     {Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) -> Run {
       // A stack that reserved more room than it used: the copy leaves the rest out.
       const auto source = place.work / "sparse.vbf";
       const auto values = counting(place.bytes / 2);
       {
         auto file = Velk::open_file(source, Velk::bf::DiskFile::Write);
         auto stack = file->add_stack(velk_dt_uint16, {values.size()}, false);
         stack->reserve(values.size());
         stack->write(velk_dt_uint16, values.data(), nullptr, values.size());
         file->close();
       }
       return [source, values](const Place& place) -> std::string {
         const auto path = place.file("compact.vbf");
         bool copied = false;
         std::string failure = failure_of([&] { copied = Velk::copy_file_if_sparse(source, path); });
         if (!failure.empty()) return failure;
         if (!copied) return "no copy made of a file with unused reserved room";
         std::string read = failure_of([&] {
           auto file = Velk::open_file(path, Velk::bf::DiskFile::Read);
           std::vector<std::uint16_t> back(values.size());
           file->get_stack(0)->read(velk_dt_uint16, back.data(), nullptr);
           if (back != values) throw std::runtime_error("other samples");
         });
         return read.empty() ? "" : not_whole(path.string(), read);
       };
     }},
    {"ArchiveUnpack",
     {Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) -> Run {
       const auto tree = place.work / "dataset";
       fs::create_directories(tree / "sub");
       std::string bytes(place.bytes, '\0');
       for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
       test_support::write_file(tree / "data.bin", bytes);
       test_support::write_file(tree / "sub" / "note.txt", "a note");
       std::shared_ptr<const Velk::arrays::StackInterface> archive =
           Trevix::Archive::pack(tree, "label", "");
       return [archive, bytes](const Place& place) -> std::string {
         const auto destination = place.file("unpacked");
         std::string failure = failure_of([&] { Trevix::Archive::unpack(archive, destination); });
         if (!failure.empty()) return failure;
         return test_support::read_file(destination / "data.bin") == bytes &&
                        test_support::read_file(destination / "sub" / "note.txt") == "a note"
                    ? ""
                    : not_whole(destination.string());
       };
     }},
    {"RawImage",
     {Column::full_device, Column::small_disk, Column::file_size, Column::descriptors},
     [](const Place& place) -> Run {
       return [](const Place& place) -> std::string {
         const auto path = place.file("image.dbl");
         const auto lines = static_cast<std::uint32_t>(place.bytes / 4 / 256);
         const std::uint32_t sizes[4] = {256, lines, 1, 1};
         const float lengths[4] = {1, 1, 1, 1};
         std::vector<float> samples(std::size_t(sizes[0]) * sizes[1]);
         for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
         errno = 0;
         // The functions raise nothing: 0 is the failure, errno its reason.
         if (!velk_dbl_write(path.c_str(), sizes, lengths, samples.data(), 2))
           return fmt::format("velk_dbl_write: {}", errno ? std::strerror(errno) : "no reason given");
         if (place.full_device && place.attempt == 0) return not_whole(path.string());
         std::vector<float> back(samples.size());
         float read_lengths[4];
         void* code = reinterpret_cast<void*>(std::intptr_t(171));
         if (velk_dbl_read(path.c_str(), back.data(), read_lengths, &code) != 2 || back != samples)
           return not_whole(path.string());
         return "";
       };
     }},
    {"SharedArray",
     {Column::small_shm, Column::descriptors, Column::address_space},
     [](const Place& place) -> Run {
       // The samples are made before the limit: only the segment meets it.
       auto bytes = std::make_shared<std::vector<std::uint8_t>>(place.bytes);
       for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i % 251);
       auto array = std::make_shared<Velk::Array>(bytes->size());
       std::memcpy(array->data(), bytes->data(), bytes->size());
       return [bytes, array](const Place&) -> std::string {
         std::string name;
         std::string failure = failure_of([&] { name = array->share(); });
         if (!failure.empty()) return failure;
         Velk::Array mapped(name, bytes->size());
         return std::memcmp(mapped.data(), bytes->data(), bytes->size()) == 0 ? "" : not_whole(name);
       };
     },
     false,
     true},
    {"HostStack",
     {Column::small_shm, Column::descriptors},
     [](const Place& place) -> Run {
       // The host makes the stack's segment as a client asks for it; a failure is the
       // call's error answer, and the host serves on.
       auto hosted = std::make_shared<Hosted>();
       auto kept = std::make_shared<std::vector<std::shared_ptr<Velk::arrays::StackInterface>>>();
       const std::size_t bytes = place.bytes;
       hosted->host.on("Stack.share", [kept, bytes](const test_host::Call&) {
         std::shared_ptr<Velk::arrays::StackInterface> stack =
             Velk::create_stack(velk_dt_uint8, {bytes});
         auto* samples = static_cast<std::uint8_t*>(stack->get_data_ptr());
         for (std::size_t i = 0; i < bytes; ++i) samples[i] = static_cast<std::uint8_t>(i % 251);
         const std::string name = stack->share();
         kept->push_back(std::move(stack));
         return JSON::Value(name);
       });
       auto lyth = Remote::lyth::get_application(hosted->client_configuration());
       return [hosted, kept, lyth](const Place& place) -> std::string {
         std::string name;
         std::string failure = failure_of([&] { name = lyth->active_stack()->share(); });
         if (!failure.empty()) return failure;
         Velk::Array mapped(name, place.bytes);
         for (std::size_t i = 0; i < place.bytes; ++i)
           if (mapped.data()[i] != i % 251) return not_whole(name);
         return "";
       };
     },
     false,
     true},
    {"Client",
     {Column::descriptors, Column::processes},
     [](const Place&) {
       return calling_host([](const Hosted& hosted) {
         Remote::Client::Configuration c;
         c.host = "127.0.0.1";
         c.port = hosted.port;
         c.threads = 2;
         auto client = Remote::Client::create(c);
         const JSON::Value version = client->call("Lyth.version", JSON::Array{0}, false);
         if (version != JSON::Value(test_host::default_version)) throw std::runtime_error("another version");
         client->stop(false);
       });
     }},
    {"Connection",
     {Column::descriptors, Column::processes},
     [](const Place&) {
       return calling_host([](const Hosted& hosted) {
         auto lyth = Remote::lyth::get_application(hosted.client_configuration());
         if (lyth->version() != test_host::default_version) throw std::runtime_error("another version");
       });
     }},
    {"Server",
     {Column::descriptors, Column::processes},
     [](const Place&) -> Run {
       auto host = std::make_shared<test_host::Host>();
       return [host](const Place&) -> std::string {
         return failure_of([&] {
           Remote::Server::Launcher<Remote::Application> launcher;
           launcher.create(host->application());
           Remote::Server::Configuration c;
           c.threads = 2;
           c.endpoints = {{"127.0.0.1", 0}};
           launcher.start(c);
           Remote::lyth::Client::Configuration k;
           k.host = "127.0.0.1";
           k.port = launcher.listening_endpoints().at(0).port();
           if (Remote::lyth::get_application(k)->version() != test_host::default_version)
             throw std::runtime_error("another version");
         });
       };
     }},
    {"LargeStack",
     {Column::address_space},
     [](const Place&) -> Run {
       return [](const Place& place) -> std::string {
         return failure_of([&] {
           auto stack = Velk::create_stack(velk_dt_uint16, {place.bytes / 2});
           auto* samples = static_cast<std::uint16_t*>(stack->get_data_ptr());
           samples[place.bytes / 2 - 1] = 7;
           if (stack->number_of_elements() != place.bytes / 2) throw std::runtime_error("another size");
         });
       };
     }},
    {"LargeMessage",
     {Column::address_space},
     [](const Place& place) -> Run {
       // The host in a process of its own (made before the limit), which answers with a
       // large message: the client's process meets the limit as it reads it.
       const std::size_t message_bytes = 2 * place.bytes;
       int port_pipe[2], alive_pipe[2];
       if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(alive_pipe, O_CLOEXEC) != 0)
         throw std::system_error(errno, std::system_category(), "pipe");
       const pid_t host = ::fork();
       if (host < 0) throw std::system_error(errno, std::system_category(), "fork");
       if (host == 0) {
         ::close(alive_pipe[1]);
         {
           Hosted hosted(message_bytes);
           hosted.host.script("Lyth.measurement_names",
                              JSON::Value(JSON::Array{std::string(place.bytes, 'n')}));
           const std::uint16_t port = hosted.port;
           if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
           char byte;
           while (::read(alive_pipe[0], &byte, 1) < 0 && errno == EINTR) {
           }
         }
         ::_exit(0);
       }
       ::close(port_pipe[1]);
       ::close(alive_pipe[0]);
       std::uint16_t port = 0;
       const bool started = test_support::wait_readable(port_pipe[0], test_support::must_happen_ms) &&
                            ::read(port_pipe[0], &port, sizeof port) == sizeof port;
       ::close(port_pipe[0]);
       // Ends the host as the child ends (killed where it does not end within the bound).
       auto alive = std::shared_ptr<int>(new int(alive_pipe[1]), [host](int* fd) {
         ::close(*fd);
         test_support::end_of(host);
         delete fd;
       });
       if (!started) throw std::runtime_error("the host did not start");
       Remote::Client::Configuration c;
       c.host = "127.0.0.1";
       c.port = port;
       c.threads = 1;
       c.limits.max_message_bytes = message_bytes;
       c.limits.max_message_memory = 2 * message_bytes;
       auto client = Remote::Client::create(c);
       return [alive, client, c](const Place& place) -> std::string {
         return failure_of([&] {
           // The connection that met the limit may have closed: once it is lifted, a new one.
           auto connection = place.attempt == 0 ? client : Remote::Client::create(c);
           const JSON::Value got = connection->call("Lyth.measurement_names", JSON::Array{0}, false);
           const auto* names = std::get_if<JSON::Array>(&got);
           const auto* name =
               names && names->size() == 1 ? std::get_if<std::string>(&names->front()) : nullptr;
           if (!name || name->size() != place.bytes) throw std::runtime_error(not_whole("the answer"));
         });
       };
     }},
    {"LargeDocument",
     {Column::address_space},
     [](const Place& place) -> Run {
       auto text =
           std::make_shared<std::string>("{\"text\":\"" + std::string(place.bytes, 'd') + "\"}");
       return [text](const Place&) -> std::string {
         return failure_of([&] {
           const JSON::Value value = JSON::parse(*text);
           if (JSON::dump(value) != *text) throw std::runtime_error("another document");
         });
       };
     }},
};

// ---- the cells ----------------------------------------------------------------------------------

struct Cell {
  const Row* row;
  Column column;
};

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (const auto& row : rows)
    for (Column column : row.columns) cells.push_back({&row, column});
  return cells;
}

// What a child reports: the outcome of each run.
struct Report {
  std::string limited;  // the run under the limit
  std::string lifted;   // the run after it
};

std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) << 10;
  return 0;
}

// What a run gave, or what it threw.
std::string outcome(const Run& run, const Place& place) {
  std::string given;
  const std::string thrown = failure_of([&] { given = run(place); });
  return thrown.empty() ? given : thrown;
}

// In the child: sets the column's limit up around the row's runs. Where the limit cannot
// be set up here, throws test_support::Refused.
Report run_cell(const Cell& cell, const fs::path& scratch) {
  using test_support::Refused;
  using test_support::system_text;
  Report report;
  Place place{scratch / "out",
              scratch / "work",
              cell.column == Column::full_device,
              cell.column == Column::address_space,
              row_bytes(cell.column),
              cell.column == Column::small_disk  ? small_disk_bytes
              : cell.column == Column::file_size ? file_size_bytes
                                                 : 0,
              0};
  fs::create_directories(place.folder);
  fs::create_directories(place.work);
  const fs::path shm = "/dev/shm";
  if (cell.column == Column::small_disk) {
    test_support::small_tmpfs(place.folder, small_disk_bytes);
  } else if (cell.column == Column::small_shm) {
    if (!fs::is_directory(shm)) throw Refused("no /dev/shm here");
    test_support::small_tmpfs(shm, small_disk_bytes);
  } else if (cell.column == Column::full_device && ::access("/dev/full", W_OK) != 0) {
    throw Refused(system_text("no /dev/full to write: access"));
  }

  Run run;
  if (std::string failure = failure_of([&] { run = cell.row->make(place); }); !failure.empty()) {
    report.limited = "the row could not be made before the limit: " + failure;
    return report;
  }

  // The limit, and what lifts it.
  std::function<void()> lift_limit = [] {};
  switch (cell.column) {
    case Column::full_device:
      break;
    case Column::small_disk:
      lift_limit = [&] { test_support::grow_tmpfs(place.folder); };
      break;
    case Column::small_shm:
      lift_limit = [&] { test_support::grow_tmpfs(shm); };
      break;
    case Column::file_size:
      test_support::limit_file_size(file_size_bytes);
      lift_limit = [] { test_support::lift_soft_limit(RLIMIT_FSIZE); };
      break;
    case Column::descriptors: {
      // The lowest free number is where the next descriptor would go: none may.
      const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (lowest < 0) throw std::system_error(errno, std::system_category(), "open /dev/null");
      ::close(lowest);
      test_support::set_soft_limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest));
      lift_limit = [] { test_support::lift_soft_limit(RLIMIT_NOFILE); };
      break;
    }
    case Column::processes:
      // Root is not held to the limit: the child becomes an unprivileged user, whose
      // processes (its own threads among them) are at the limit already.
      if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
        throw Refused(system_text("root is not held to RLIMIT_NPROC, and cannot become another user: setresuid"));
      test_support::set_soft_limit(RLIMIT_NPROC, 1);
      lift_limit = [] { test_support::lift_soft_limit(RLIMIT_NPROC); };
      break;
    case Column::address_space:
      test_support::set_soft_limit(RLIMIT_AS, mapped_bytes() + memory_room);
      lift_limit = [] { test_support::lift_soft_limit(RLIMIT_AS); };
      break;
  }
  report.limited = outcome(run, place);
  lift_limit();
  place.attempt = 1;
  report.lifted = outcome(run, place);
  return report;
}

class Limits : public ::testing::TestWithParam<Cell> {};

TEST_P(Limits, FailWithTheSystemsReasonAndLoseNothing) {
  const Cell& cell = GetParam();
  const Column_Info& column = info(cell.column);
  if (const std::string why = unbuildable(cell.column); !why.empty())
    GTEST_SKIP() << cell.row->name << " x " << column.name << ": " << why;
  // Each cell in a child of its own, which reports the run under the limit, then the one
  // after it was lifted.
  const auto child = test_support::in_child([&](const test_support::Child& child) {
    test_support::forked_child = true;
    Report report;
    try {
      report = run_cell(cell, child.scratch());
    } catch (const test_support::Refused&) {
      throw;
    } catch (...) {
      report.limited = "the cell could not run: " + failure_of([] { throw; });
    }
    child.say(report.limited);
    child.say(report.lifted);
  });
  if (!child.skipped.empty())
    GTEST_SKIP() << cell.row->name << " x " << column.name << ": " << child.skipped;
  Report report{"<no report from the child>", ""};
  if (child.said.size() == 2) report = {child.said[0], child.said[1]};
  // What each cell met, in the program's output (ctest shows it where a cell fails).
  std::cout << cell.row->name << " x " << column.name << ": " << child.ended << "; under the limit: "
            << report.limited << "; lifted: " << (report.lifted.empty() ? "ok" : report.lifted) << "\n";
  EXPECT_EQ(child.ended, "exit 0") << "the child did not end by itself; under the limit it got: "
                                   << report.limited;
  auto reasons = column.reasons;
  if (cell.row->to_stream && cell.column != Column::address_space) reasons = {"iostream error"};
  // A segment's refusal says which segment, in its own sentence, with the system's word.
  if (cell.row->makes_segment) reasons = {segment_refused(row_bytes(cell.column), reasons.front())};
  bool reason_given = false;
  for (const auto& reason : reasons)
    reason_given = reason_given || report.limited.find(reason) != std::string::npos;
  EXPECT_TRUE(reason_given) << "under the limit: \"" << report.limited
                            << "\"; expected a failure naming " << ::testing::PrintToString(reasons);
  EXPECT_EQ(report.lifted, "") << "with the limit lifted";
}

std::string cell_name(const ::testing::TestParamInfo<Cell>& cell) {
  return std::string(cell.param.row->name) + "_" + info(cell.param.column).name;
}

INSTANTIATE_TEST_SUITE_P(Table, Limits, ::testing::ValuesIn(all_cells()), cell_name);

}  // namespace

#include "remote_transport/file.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "VelkIo/data/archive.hpp"
#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_transport/stack_proxy.hpp"

namespace Remote {

namespace {

// The file's defaults for new stacks, put back when this goes out of scope.
class Saved_Defaults {
 public:
  explicit Saved_Defaults(Velk::bf::FileInterface& file)
      : file_(file),
        write_mode_(file.write_mode),
        compression_type_(file.compression_type),
        compression_level_(file.compression_level) {}
  ~Saved_Defaults() {
    file_.write_mode = write_mode_;
    file_.compression_type = compression_type_;
    file_.compression_level = compression_level_;
  }
  Saved_Defaults(const Saved_Defaults&) = delete;
  Saved_Defaults& operator=(const Saved_Defaults&) = delete;

 private:
  Velk::bf::FileInterface& file_;
  Velk::bf::WriteMode write_mode_;
  std::int32_t compression_type_;
  std::int32_t compression_level_;
};

// The bytes that the samples of a stack of this type and shape take.
std::size_t _s_sample_bytes(int type, std::vector<std::size_t> const& shape) {
  std::size_t bytes;
  if (__builtin_mul_overflow(Velk::arrays::detail::get_product(shape), velk_dt_get_size(type),
                             &bytes))
    Velk::arrays::detail::throw_product_overflow();
  return bytes;
}

// The index of the first stack, in file order, whose "trevix" tag holds JSON and passes
// `test`; stacks without such a tag are passed over and keep their tags as they are. The
// number of stacks is asked again before every step.
template <class Test>
std::optional<std::size_t> _s_find_archive(Velk::bf::FileInterface& file, Test&& test) {
  for (std::size_t index = 0; index < file.get_num_stacks(); ++index) {
    const auto stack = file.get_stack(index);
    const auto* tag = find_tag(*stack, "trevix");
    if (!tag) continue;
    const auto* json = std::get_if<JSON::Value>(tag);
    if (json && test(*json)) return index;
  }
  return std::nullopt;
}

[[noreturn]] void _s_no_such_stack() { throw std::runtime_error("invalid stack id"); }

// Restores the archive held by `stack` (read from the file into memory) below `path`, and
// gives {"time_stamp", "version"} of it.
JSON::Map_Template<std::string, JSON::Value> _s_restore(
    std::shared_ptr<const Velk::arrays::StackInterface> stack, std::string const& path) {
  const auto header = Trevix::Archive::unpack(std::move(stack), path);
  JSON::Map_Template<std::string, JSON::Value> result;
  result["time_stamp"] = JSON::Value(static_cast<std::int64_t>(header.creation_time));
  result["version"] = JSON::Value(static_cast<std::uint64_t>(header.version));
  return result;
}

}  // namespace

File::File(std::string const& path, Mode mode)
    : file_(Velk::open_file(std::filesystem::path(path),
                            static_cast<Velk::bf::DiskFile::Mode>(mode))),
      open_(true) {}

File::~File() {
  const auto held = hold();
  file_.reset();
}

std::unique_lock<std::recursive_mutex> File::hold() const {
  return std::unique_lock<std::recursive_mutex>(*lock_);
}

void File::close() {
  const auto held = hold();
  if (!file_) return;
  open_ = false;
  // Closed from here on: the core file, dropped as this ends (before the lock is let go),
  // stays silent about a failure that close() raised.
  const auto file = std::move(file_);
  file->close();
}

void File::close_as_destroyed() {
  const auto held = hold();
  if (!file_) return;
  open_ = false;
  const auto file = std::move(file_);
  auto* core = dynamic_cast<Velk::bf::FileImp*>(file.get());
  if (!core) return file->close();
  try {
    core->close_as_destroyed();
  } catch (const std::exception& e) {
    throw std::runtime_error(core->unclosed_failure(e));
  }
}

bool File::is_open() const noexcept { return open_; }

void File::ensure_open() const {
  if (!open_) throw std::runtime_error("The file is closed.");
}

Velk::bf::FileInterface& File::file() const {
  if (!file_) throw std::runtime_error("The file is closed.");
  return *file_;
}

Shared<Stack> File::hand_out(std::size_t index) const {
  std::shared_ptr<Velk::arrays::StackInfoInterface> stack = file().get_stack(index);
  return std::make_shared<Stack_Proxy>(std::move(stack), lock_);
}

std::string File::description() const {
  const auto held = hold();
  std::string text;
  file().get_file_desc(text);
  return text;
}

void File::set_description(std::string const& to) {
  const auto held = hold();
  file().set_file_desc(to);
}

std::size_t File::number_of_stacks() const {
  const auto held = hold();
  return file().get_num_stacks();
}

Shared<Stack> File::read(std::size_t index) const {
  const auto held = hold();
  return hand_out(index);
}

Shared<Stack> File::read_by_sid(std::string sid) const {
  const auto held = hold();
  const auto found = _s_find_archive(file(), [&](JSON::Value const& tag) {
    const auto* object = std::get_if<JSON::Object>(&tag);
    if (!object) return false;
    const auto member = object->find("sid");
    if (member == object->end()) return false;
    const auto* text = std::get_if<std::string>(&member->second);
    return text && *text == sid;
  });
  if (!found) _s_no_such_stack();
  return hand_out(*found);
}

void File::write(Shared<Stack> stack, bool const compression) {
  if (!stack) throw std::invalid_argument("No stack given.");
  // A closed file refuses before the stack is shared (a file-backed stack is copied then).
  ensure_open();
  // The stack is asked before the file is held: its calls may wait, for the host or for
  // the lock of the File that handed it out (this one too).
  const std::string name = stack->share();
  const std::vector<std::size_t> shape = stack->shape();
  const int type = static_cast<int>(stack->type());
  // The segment comes from elsewhere (for a host stack, from another process): it must
  // hold every sample the shape promises before any of them is read.
  auto segment = std::make_shared<Velk::Array>(name, _s_sample_bytes(type, shape));
  Velk::arrays::StackImp written(type, shape, std::move(segment));
  written.set_labels(stack->labels());
  written.set_lengths(stack->lengths());
  written.set_offsets(stack->offsets());
  const auto held = hold();
  Saved_Defaults saved(file());
  file().compression_type = compression ? 1 : 0;
  file().compression_level = 1;
  file().write_stack(&written, 0);
}

JSON::Value File::metadata() const {
  const auto held = hold();
  const JSON::Value* tree = file().metadata().value();
  return tree ? *tree : JSON::Value();
}

void File::pack(std::string const& path, std::string const& label) const {
  // A closed file refuses before the folder is read; the folder is packed before the file
  // is held.
  ensure_open();
  const auto archive = Trevix::Archive::pack(path, label, "");
  const auto held = hold();
  file().write_stack(archive.get(), 0);
}

JSON::Map_Template<std::string, JSON::Value> File::unpack(std::size_t index,
                                                          std::string const& path) const {
  std::shared_ptr<const Velk::arrays::StackInterface> stack;
  {
    const auto held = hold();
    stack = file().read_stack(index, 0);
  }
  // The archive is restored from its copy in memory, with the file free for others.
  return _s_restore(std::move(stack), path);
}

JSON::Value File::unpack(std::string const& aid, std::string const& path) const {
  JSON::Value tag;
  std::shared_ptr<const Velk::arrays::StackInterface> stack;
  {
    const auto held = hold();
    const auto found = _s_find_archive(file(), [&](JSON::Value const& candidate) {
      if (Trevix::Archive::infer_data_aid(candidate) != aid) return false;
      tag = candidate;
      return true;
    });
    if (!found) _s_no_such_stack();
    stack = file().read_stack(*found, 0);
  }
  _s_restore(std::move(stack), path);
  return tag;
}

JSON::Array File::trevix_datasets() const {
  const auto held = hold();
  JSON::Array list;
  _s_find_archive(file(), [&](JSON::Value const& tag) {
    std::string aid = Trevix::Archive::infer_data_aid(tag);
    // Only an object names a dataset.
    if (!aid.empty()) {
      JSON::Value copy = tag;
      std::get<JSON::Object>(copy)["aid"] = std::move(aid);
      list.push_back(std::move(copy));
    }
    return false;
  });
  return list;
}

JSON::Array File::trevix_liveviews() const {
  const auto held = hold();
  JSON::Array list;
  _s_find_archive(file(), [&](JSON::Value const& tag) {
    if (!Trevix::Archive::infer_liveview_sid(tag).empty()) list.push_back(tag);
    return false;
  });
  return list;
}

}  // namespace Remote

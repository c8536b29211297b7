#include "remote_transport/file.hpp"

#include <cstdint>
#include <filesystem>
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

}  // namespace

File::File(std::string const& path, Mode mode)
    : file_(Velk::open_file(std::filesystem::path(path),
                            static_cast<Velk::bf::DiskFile::Mode>(mode))) {}

File::~File() = default;

void File::close() {
  if (!file_) return;
  // Closed from here on: the core file, dropped as this ends, stays silent about a failure
  // that close() raised.
  const auto file = std::move(file_);
  file->close();
}

void File::close_as_destroyed() {
  if (!file_) return;
  const auto file = std::move(file_);
  auto* core = dynamic_cast<Velk::bf::FileImp*>(file.get());
  if (!core) return file->close();
  try {
    core->close_as_destroyed();
  } catch (const std::exception& e) {
    throw std::runtime_error(core->unclosed_failure(e));
  }
}

bool File::is_open() const noexcept { return file_ != nullptr; }

void File::ensure_open() const { file(); }

Velk::bf::FileInterface& File::file() const {
  if (!file_) throw std::runtime_error("The file is closed.");
  return *file_;
}

std::string File::description() const {
  std::string text;
  file().get_file_desc(text);
  return text;
}

void File::set_description(std::string const& to) { file().set_file_desc(to); }

std::size_t File::number_of_stacks() const { return file().get_num_stacks(); }

Shared<Stack> File::read(std::size_t index) const {
  std::shared_ptr<Velk::arrays::StackInfoInterface> stack = file().get_stack(index);
  return std::make_shared<Stack_Proxy>(std::move(stack));
}

Shared<Stack> File::read_by_sid(std::string sid) const {
  const auto found = _s_find_archive(file(), [&](JSON::Value const& tag) {
    const auto* object = std::get_if<JSON::Object>(&tag);
    if (!object) return false;
    const auto member = object->find("sid");
    if (member == object->end()) return false;
    const auto* text = std::get_if<std::string>(&member->second);
    return text && *text == sid;
  });
  if (!found) _s_no_such_stack();
  return read(*found);
}

void File::write(Shared<Stack> stack, bool const compression) {
  if (!stack) throw std::invalid_argument("No stack given.");
  Saved_Defaults saved(file());
  file().compression_type = compression ? 1 : 0;
  file().compression_level = 1;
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
  file().write_stack(&written, 0);
}

JSON::Value File::metadata() const {
  const JSON::Value* tree = file().metadata().value();
  return tree ? *tree : JSON::Value();
}

void File::pack(std::string const& path, std::string const& label) const {
  const auto archive = Trevix::Archive::pack(path, label, "");
  file().write_stack(archive.get(), 0);
}

JSON::Map_Template<std::string, JSON::Value> File::unpack(std::size_t index,
                                                          std::string const& path) const {
  std::shared_ptr<const Velk::arrays::StackInterface> stack = file().read_stack(index, 0);
  const auto header = Trevix::Archive::unpack(std::move(stack), path);
  JSON::Map_Template<std::string, JSON::Value> result;
  result["time_stamp"] = JSON::Value(static_cast<std::int64_t>(header.creation_time));
  result["version"] = JSON::Value(static_cast<std::uint64_t>(header.version));
  return result;
}

JSON::Value File::unpack(std::string const& aid, std::string const& path) const {
  JSON::Value tag;
  const auto found = _s_find_archive(file(), [&](JSON::Value const& candidate) {
    if (Trevix::Archive::infer_data_aid(candidate) != aid) return false;
    tag = candidate;
    return true;
  });
  if (!found) _s_no_such_stack();
  unpack(*found, path);
  return tag;
}

JSON::Array File::trevix_datasets() const {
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
  JSON::Array list;
  _s_find_archive(file(), [&](JSON::Value const& tag) {
    if (!Trevix::Archive::infer_liveview_sid(tag).empty()) list.push_back(tag);
    return false;
  });
  return list;
}

}  // namespace Remote

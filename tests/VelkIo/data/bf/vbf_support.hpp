// Helpers of the container file tests: file bytes, little-endian fields, the error texts
// of VelkError records and warnings, and stacks of known samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/segment_support.hpp"

namespace vbf_test {

using Bytes = std::vector<unsigned char>;

inline Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T get(const Bytes& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <class T>
void set(Bytes& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The message of the exception a call throws; for a VelkError its message without the
// header line what() adds.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const VelkError& e) {
    return e.message;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Collects the warnings given while it lives.
class Warnings {
 public:
  Warnings() {
    VelkError::set_global_warning_callback([this](const VelkError& e) { texts.push_back(e.message); });
  }
  ~Warnings() { VelkError::set_global_warning_callback({}); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  std::vector<std::string> texts;
};

template <class T>
std::vector<T> iota(std::size_t n, T first = T(1)) {
  std::vector<T> values(n);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// A file opened for writing at `path`.
inline std::shared_ptr<Velk::bf::FileInterface> new_file(const std::filesystem::path& path,
                                                         bool metadata_less = false) {
  auto file = Velk::create_file(metadata_less);
  file->open(path, Velk::bf::DiskFile::Write);
  return file;
}

inline std::shared_ptr<Velk::bf::FileInterface> read_file(const std::filesystem::path& path,
                                                          bool metadata_less = false) {
  auto file = Velk::create_file(metadata_less);
  file->open(path, Velk::bf::DiskFile::Read);
  return file;
}

// Stack `index` of a file: where its header, data and footer block lie, and their fields.
struct Record {
  Bytes bytes;
  std::uint64_t header = 0;
  std::uint64_t data_start = 0;
  std::uint64_t footer = 0;

  explicit Record(const std::filesystem::path& path, int index = 0) : bytes(file_bytes(path)) {
    header = get<std::uint64_t>(bytes, 14);
    for (int i = 0; i < index; ++i) header = get<std::uint64_t>(bytes, header + 360);
    data_start = header + 368 + get<std::uint32_t>(bytes, header + 336) + get<std::uint32_t>(bytes, header + 340);
    footer = data_start + get<std::uint64_t>(bytes, header + 352);
  }
  template <class T>
  T head(std::size_t at) const {
    return get<T>(bytes, header + at);
  }
  template <class T>
  T foot(std::size_t at) const {
    return get<T>(bytes, footer + at);
  }
};

// All samples of a stack as type T.
template <class T>
std::vector<T> samples(const Velk::bf::StackInterface& stack, int type) {
  std::vector<T> out(stack.number_of_elements());
  stack.read(type, out.data(), nullptr);
  return out;
}

}  // namespace vbf_test

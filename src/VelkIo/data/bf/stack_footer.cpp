// The stack footer: what the stack header has no room for, right after the data segment.
//
// Fixed block (1528 bytes, little-endian, packed):
//   0 u32 block size, 4 u32 column-positions flag[15], 64 u32 column-labels flag[15],
//   124 u32 extra text length, 128 unit record of the samples, 208 unit records[15],
//   1408 u64 flush position count, 1416 u64 flush block size, 1424 u64 tag section size,
//   1432 u64 end of reserved area, 1440 u32 minimum reader version, 1444 u64 end of used
//   area, 1452 u64 samples written, 1460 u64 chunk count, 1468 u32 xy-positions flag[15]
// A unit record is nine {i32 numerator, i32 denominator} exponents and an f64 factor.
// Variable part: axis labels, column positions, column labels, the extra text, flush
// positions, the tag section, the chunk list, (x, y) column positions.
//
// Readers read what they know of a longer block and skip the rest; a shorter block leaves
// the later fields at their defaults.
#include <bit>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/props/xml.hpp"

namespace Velk::bf {

static_assert(std::endian::native == std::endian::little,
              "stored sample lists are copied as they lie in memory");

namespace {

using Velk::detail::get_le;
using Velk::detail::put_le;

constexpr std::size_t _s_unit_record_size = 80;
constexpr std::size_t _s_data_units = 128;
constexpr std::size_t _s_axis_units = 208;
constexpr std::size_t _s_position_flags = 4;
constexpr std::size_t _s_label_flags = 64;
constexpr std::size_t _s_extra_length = 124;
constexpr std::size_t _s_flush_count = 1408;
constexpr std::size_t _s_flush_block_size = 1416;
constexpr std::size_t _s_tag_size = 1424;
constexpr std::size_t _s_samples_written = 1452;
constexpr std::size_t _s_chunk_count = 1460;
constexpr std::size_t _s_xy_flags = 1468;
constexpr std::int32_t _s_reader_version = 7;
// Readers before this one take a segment to lie in one piece (or in two).
constexpr std::uint32_t _s_chunk_reader_version = 6;

void _s_put_unit(unsigned char* at, const units::RuntimeValue& unit) {
  const auto& exponents = unit.exponents();
  for (std::size_t i = 0; i < exponents.size(); ++i) {
    put_le<std::int32_t>(at + 8 * i, exponents[i].numerator);
    put_le<std::int32_t>(at + 8 * i + 4, exponents[i].denominator);
  }
  put_le<double>(at + 72, unit.factor());
}

void _s_get_unit(const unsigned char* at, units::RuntimeValue& unit) {
  units::RuntimeValue::Exponents exponents;
  for (std::size_t i = 0; i < exponents.size(); ++i)
    exponents[i] = {get_le<std::int32_t>(at + 8 * i), get_le<std::int32_t>(at + 8 * i + 4)};
  unit.set_value(exponents, get_le<double>(at + 72));
}

// Appends stored fields to a footer under construction.
class Out {
 public:
  explicit Out(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  template <class T>
  void number(T value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    put_le(bytes_.data() + at, value);
  }
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  // A text after its u32 length.
  void text(const std::string& text) {
    if (text.size() > UINT32_MAX)
      throw std::length_error(fmt::format("Text of {} bytes is too long for a 32-bit length.", text.size()));
    number(static_cast<std::uint32_t>(text.size()));
    raw(text.data(), text.size());
  }

 private:
  std::vector<unsigned char>& bytes_;
};

void _s_warn(std::string text) {
  VelkError warning(nullptr, nullptr, 0);
  warning.message = std::move(text);
  warning.do_warn();
}

// A list set while the axis had another size (only a growing axis changes its size)
// cannot be stored: the format holds exactly one entry per index.
template <class List>
void _s_drop_if_stale(List& list, std::size_t size, std::size_t axis, const char* what, bool quiet) {
  if (list.empty() || list.size() == size) return;
  if (!quiet)
    _s_warn(fmt::format("The {} of axis {} no longer match its {} indices and are not stored.", what,
                        axis, size));
  list.clear();
}

std::string _s_tag_text(const arrays::TagValue& value) {
  if (const auto* tree = std::get_if<OProp>(&value)) return velk_export_xml(*tree, 2);
  return JSON::dump(std::get<JSON::Value>(value), false);
}

arrays::TagValue _s_tag_value(const std::string& text) {
  if (text.front() == '<') return velk_import_xml(text, 0);
  std::istringstream in(text);
  JSON::Value value;
  in >> value;
  return value;
}

}  // namespace

std::vector<unsigned char> StackImp::footer_bytes(std::uint64_t position) {
  const std::size_t rank = shape_.size();
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::size_t size = shape_[axis];
    // Positions computed for an equidistant axis are a cache: readers compute them again.
    _s_drop_if_stale(col_positions_[axis], size, axis, "column positions", equidistant_[axis]);
    _s_drop_if_stale(col_labels_[axis], size, axis, "column labels", false);
    _s_drop_if_stale(xy_col_positions_[axis], size, axis, "(x, y) column positions", false);
  }

  std::map<std::string, std::string> tags;
  std::uint64_t tag_size = 4;
  for (const auto& [key, value] : tags_) {
    if (key.empty()) {
      // Stored, it would end the tag section early.
      _s_warn("A stack tag with an empty key is not stored.");
      continue;
    }
    std::string text = _s_tag_text(value);
    tag_size += 8 + key.size() + text.size();
    tags.emplace(key, std::move(text));
  }

  std::vector<unsigned char> bytes(stack_footer_size, 0);
  unsigned char* block = bytes.data();
  put_le<std::uint32_t>(block, stack_footer_size);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    put_le<std::uint32_t>(block + _s_position_flags + 4 * axis, col_positions_[axis].empty() ? 0 : 1);
    put_le<std::uint32_t>(block + _s_label_flags + 4 * axis, col_labels_[axis].empty() ? 0 : 1);
    put_le<std::uint32_t>(block + _s_xy_flags + 4 * axis, xy_col_positions_[axis].empty() ? 0 : 1);
  }
  _s_put_unit(block + _s_data_units, data_units_);
  for (std::size_t axis = 0; axis < max_rank; ++axis)
    _s_put_unit(block + _s_axis_units + _s_unit_record_size * axis,
                axis < rank ? units_[axis] : units::RuntimeValue());
  put_le<std::uint64_t>(block + _s_flush_count, flush_positions_.size());
  put_le<std::uint64_t>(block + _s_flush_block_size, flush_block_size_);
  put_le<std::uint64_t>(block + _s_tag_size, tag_size);
  put_le<std::uint32_t>(block + stack_footer_reader_version,
                        chunk_list_.size() > 1 ? _s_chunk_reader_version : 0);
  put_le<std::uint64_t>(block + _s_samples_written, samples_written_);
  put_le<std::uint64_t>(block + _s_chunk_count, chunk_list_.size());

  Out out(bytes);
  for (const std::string& label : labels_) out.text(label);
  for (std::size_t axis = 0; axis < rank; ++axis)
    out.raw(col_positions_[axis].data(), col_positions_[axis].size() * sizeof(double));
  for (std::size_t axis = 0; axis < rank; ++axis)
    for (const std::string& label : col_labels_[axis]) out.text(label);
  out.raw(flush_positions_.data(), flush_positions_.size() * sizeof(std::uint64_t));
  for (const auto& [key, text] : tags) {
    out.text(key);
    out.text(text);
  }
  out.number(std::uint32_t(0));
  for (const auto& [offset, file_offset] : chunk_list_) {
    out.number(std::uint64_t(offset));
    out.number(std::uint64_t(file_offset));
  }
  for (std::size_t axis = 0; axis < rank; ++axis)
    for (const auto& [x, y] : xy_col_positions_[axis]) {
      out.number(x);
      out.number(y);
    }

  const std::uint64_t used_end = position + bytes.size();
  if (io_status_ != io_status::reserved || reserved_end_ == 0) {
    reserved_end_ = used_end;
  } else if (used_end > reserved_end_) {
    // Written anyway, it would overwrite whatever follows the reserved area.
    throw std::runtime_error(fmt::format(
        "The stack footer of {} bytes does not fit into the reserved area: it would end at {}, the area at {}.",
        bytes.size(), used_end, reserved_end_));
  }
  put_le<std::uint64_t>(bytes.data() + stack_footer_reserved_end, reserved_end_);
  put_le<std::uint64_t>(bytes.data() + stack_footer_used_end, used_end);
  return bytes;
}

void StackImp::write_footer(FileImp* file) {
  const std::vector<unsigned char> bytes = footer_bytes(file->tell());
  file->write(bytes.data(), bytes.size());
  const std::uint64_t end = file->tell();
  unsigned char field[8];
  put_le<std::uint64_t>(field, data_size_);
  file->seek(header_position_ + stack_header_data_size);
  file->write(field, 8);
  if (growing_) {
    const std::size_t last = shape_.size() - 1;
    put_le<std::uint32_t>(field, static_cast<std::uint32_t>(shape_[last]));
    file->seek(header_position_ + stack_header_sizes + 4 * last);
    file->write(field, 4);
    put_le<double>(field, lengths_[last]);
    file->seek(header_position_ + stack_header_lengths + 8 * last);
    file->write(field, 8);
  }
  file->seek(end);
}

void StackImp::read_footer(FileImp* file) {
  if (stack_version_ == 0) {
    reserved_end_ = data_start_ + data_size_;
    samples_written_ = number_of_elements_;
    return;
  }
  file->seek(data_start_ + data_size_);

  unsigned char block[stack_footer_size] = {};
  for (std::size_t axis = 0; axis <= max_rank; ++axis)
    _s_put_unit(block + _s_data_units + _s_unit_record_size * axis, units::RuntimeValue());
  file->expect_bytes(4);
  file->read(block, 4);
  const auto size = get_le<std::uint32_t>(block);
  if (size < 4)
    throw std::runtime_error(fmt::format("Corrupt VBF file: a stack footer of {} bytes.", size));
  const std::size_t known = std::min<std::size_t>(size, stack_footer_size);
  file->expect_bytes(known - 4);
  file->read(block + 4, known - 4);
  if (size > stack_footer_size) {
    file->expect_bytes(size - stack_footer_size);
    file->seek(file->tell() + (size - stack_footer_size));
  }

  const auto reader_version = get_le<std::int32_t>(block + stack_footer_reader_version);
  if (reader_version < -1 || reader_version > _s_reader_version)
    throw std::runtime_error(fmt::format("Cannot read stack with file format reader version {}. Need >= {}.",
                                         _s_reader_version, static_cast<std::uint32_t>(reader_version)));

  const std::size_t rank = shape_.size();
  for (std::size_t axis = 0; axis < rank; ++axis) {
    file->read_str(labels_[axis], file->read_length());
    _s_get_unit(block + _s_axis_units + _s_unit_record_size * axis, units_[axis]);
  }
  _s_get_unit(block + _s_data_units, data_units_);

  const auto flag = [&](std::size_t offset, std::size_t axis) {
    return get_le<std::uint32_t>(block + offset + 4 * axis) != 0 && shape_[axis] != 0;
  };
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (!flag(_s_position_flags, axis)) continue;
    auto& list = col_positions_[axis];
    file->expect_bytes(shape_[axis], sizeof(double));
    list.assign(shape_[axis], 0.0);
    file->read(list.data(), list.size() * sizeof(double));
  }
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (!flag(_s_label_flags, axis)) continue;
    auto& list = col_labels_[axis];
    // Every label takes its length field at least.
    file->expect_bytes(shape_[axis], 4);
    list.assign(shape_[axis], std::string());
    for (std::string& label : list) file->read_str(label, file->read_length());
  }
  if (const auto extra = get_le<std::uint32_t>(block + _s_extra_length); extra != 0) {
    file->expect_bytes(extra);
    file->seek(file->tell() + extra);
  }
  if (const auto count = get_le<std::uint64_t>(block + _s_flush_count); count != 0) {
    file->expect_bytes(count, sizeof(std::uint64_t));
    flush_positions_.assign(count, 0);
    file->read(flush_positions_.data(), count * sizeof(std::uint64_t));
    flush_block_size_ = get_le<std::uint64_t>(block + _s_flush_block_size);
  }
  if (const auto tag_size = get_le<std::uint64_t>(block + _s_tag_size); tag_size != 0) {
    file->expect_bytes(tag_size);
    const std::uint64_t start = file->tell();
    std::map<std::string, std::string> texts;
    file->read_tags(texts, start + tag_size);
    for (const auto& [key, text] : texts)
      if (!text.empty()) tags_[key] = _s_tag_value(text);
    // The section ends where its size says, whatever the tags left unread.
    file->seek(start + tag_size);
  }
  if (const auto count = get_le<std::uint64_t>(block + _s_chunk_count); count != 0) {
    file->expect_bytes(count, 2 * sizeof(std::uint64_t));
    chunk_list_.assign(count, {0, 0});
    file->read(chunk_list_.data(), count * 2 * sizeof(std::uint64_t));
  }
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (!flag(_s_xy_flags, axis)) continue;
    auto& list = xy_col_positions_[axis];
    file->expect_bytes(shape_[axis], 2 * sizeof(double));
    list.assign(shape_[axis], {0.0, 0.0});
    file->read(list.data(), list.size() * 2 * sizeof(double));
  }

  const auto reserved_end = get_le<std::uint64_t>(block + stack_footer_reserved_end);
  reserved_end_ = reserved_end != 0 ? reserved_end : file->tell();
  const auto written = get_le<std::uint64_t>(block + _s_samples_written);
  if (written > number_of_elements_)
    throw std::runtime_error(fmt::format("Corrupt VBF file: {} samples written to a stack of {}.", written,
                                         number_of_elements_));
  samples_written_ = written != 0 ? written : number_of_elements_;
}

}  // namespace Velk::bf

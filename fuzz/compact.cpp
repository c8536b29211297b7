// Compacting container files made of arbitrary bytes: the compaction copies or refuses
// (never crashes, hangs or reads without bound, leaves nothing behind when it refuses);
// a copy it makes has nothing left to compact, and when the source's records keep to the
// ends of their used areas the copy holds the same stacks with the same samples.
//
// Input: the bytes of the source file.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "VelkIo/core/error.hpp"
#include "VelkIo/data/bf/compacter.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/bf/stack.hpp"
#include "VelkIo/data/bf/stack_format.hpp"
#include "VelkIo/data/little_endian.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/fuzz_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Velk::bf;
using Velk::detail::get_le;
using Velk::detail::put_le;
using Bytes = std::vector<std::uint8_t>;

// At most this many samples of a stack are compared.
constexpr std::size_t _s_most = 1 << 16;

using Contents = std::vector<std::vector<double>>;

struct Read {
  // The first samples of every stack as f64 (complex ones split).
  Contents samples;
  // Where each stack's record ends as the reader saw it.
  std::vector<std::uint64_t> ends;
};

// What a file reads as, or nothing when it does not read. A file its writer never closed
// is read without its tags.
std::optional<Read> contents(const fs::path& path) {
  try {
    auto file = Velk::create_file(true);
    file->open(path, DiskFile::Read);
    Read all;
    for (std::uint64_t i = 0; i < file->get_num_stacks(); ++i) {
      const auto stack = file->get_stack(i);
      const std::size_t n = std::min(stack->number_of_elements(), _s_most);
      const bool complex = (stack->type() & velk_dt_complex_flag) != 0;
      std::vector<double> re(n), im(complex ? n : 0);
      std::size_t position = 0;
      stack->read(velk_dt_double, re.data(), complex ? im.data() : nullptr, n, position);
      re.insert(re.end(), im.begin(), im.end());
      all.samples.push_back(std::move(re));
      all.ends.push_back(dynamic_cast<const StackImp&>(*stack).reserved_end());
    }
    return all;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same(const Contents& a, const Contents& b) {
  if (a.size() != b.size()) return false;
  // NaN samples compare unequal to themselves: compare the bytes. A stack without
  // samples has no array to point to.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size() ||
        (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0))
      return false;
  return true;
}

// The unused reserved space of one stack: [used, reserved) of the footer at `footer`.
struct Spare {
  std::size_t stack;
  std::uint64_t footer, used, reserved;
};

// The spare space of every stack of a file the compaction accepted, found the plain way.
std::vector<Spare> spares(const Bytes& bytes) {
  std::vector<Spare> out;
  if (bytes.size() < file_header_size) return out;
  StackChain chain(bytes.size());
  std::size_t index = 0;
  for (std::uint64_t position = get_le<std::uint64_t>(bytes.data() + file_header_first_stack); position != 0;
       ++index) {
    chain.enter(position);
    const std::uint8_t* header = bytes.data() + position;
    const std::uint64_t footer = position + stack_header_size +
                                 get_le<std::uint32_t>(header + stack_header_name_length) +
                                 get_le<std::uint32_t>(header + stack_header_description_length) +
                                 get_le<std::uint64_t>(header + stack_header_data_size);
    position = get_le<std::uint64_t>(header + stack_header_next_stack);
    if (get_le<std::uint32_t>(header + stack_header_version) == 0 || footer > bytes.size() ||
        bytes.size() - footer < stack_footer_used_end + 8 ||
        get_le<std::uint32_t>(bytes.data() + footer) < stack_footer_used_end + 8)
      continue;
    const auto reserved = get_le<std::uint64_t>(bytes.data() + footer + stack_footer_reserved_end);
    auto used = get_le<std::uint64_t>(bytes.data() + footer + stack_footer_used_end);
    if (used == 0) used = reserved;
    if (used < reserved && reserved <= bytes.size()) out.push_back({index, footer, used, reserved});
  }
  return out;
}

// Whether the source reads without the bytes the copy leaves out: a record whose footer
// runs on past its stored end of the used area, or whose samples lie in the spare space,
// depends on bytes the copy cannot keep. The probe inverts the spare bytes and clears the
// stored ends of the reserved areas, so that the reader reports where each footer ended.
bool keeps_to_used_areas(const Bytes& bytes, const Read& read, const fs::path& probe_path) {
  const auto gaps = spares(bytes);
  Bytes probe = bytes;
  for (const Spare& gap : gaps) {
    put_le<std::uint64_t>(probe.data() + gap.footer + stack_footer_reserved_end, 0);
    for (std::uint64_t at = gap.used; at < gap.reserved; ++at) probe[at] = static_cast<std::uint8_t>(~probe[at]);
  }
  test_support::put_bytes(probe_path, probe.data(), probe.size());
  const auto probed = contents(probe_path);
  if (!probed || !same(probed->samples, read.samples)) return false;
  for (const Spare& gap : gaps)
    if (gap.stack >= probed->ends.size() || probed->ends[gap.stack] > gap.used) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test_support::ScratchDir scratch("compact-fuzz");
  VelkError::set_global_warning_callback([](const VelkError&) {});
  const fs::path source = scratch.root / "source", copy = scratch.root / "copy";
  const Bytes bytes(data, data + size);
  test_support::put_bytes(source, data, size);
  std::error_code ignored;
  fs::remove(copy, ignored);
  fs::remove(scratch.root / "again", ignored);
  fs::remove(scratch.root / "probe", ignored);
  bool copied = false;
  try {
    copied = Velk::copy_file_if_sparse(source, copy);
  } catch (const std::exception&) {
  }
  if (!copied) {
    // Nothing at all is left behind: no copy, no temporary file.
    if (std::distance(fs::directory_iterator(scratch.root), fs::directory_iterator()) != 1) std::abort();
    return 0;
  }
  // The copy is smaller and keeps every record whole: compacting it finds nothing to do.
  if (fs::file_size(copy) >= size) std::abort();
  try {
    if (Velk::copy_file_if_sparse(copy, scratch.root / "again")) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  const auto before = contents(source);
  if (!before || !keeps_to_used_areas(bytes, *before, scratch.root / "probe")) return 0;
  const auto after = contents(copy);
  if (!after || !same(after->samples, before->samples)) std::abort();
  return 0;
}

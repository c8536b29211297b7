// Fuzz target for the archive level of Trevix: unpacking a stack (its emptiness and
// signature checks, and the blob restored from the stack's samples) and the readers of a
// "trevix" tag.
//
// Input: one selector byte, then the bytes it is about.
// - Even selector: the bytes are the samples of a stack, of type uint8, uint16 or float
//   by (selector / 2) % 3; the first as many bytes as the stack has samples are the blob.
//   The stack is unpacked into a target that holds links leading out of it: nothing
//   outside the target changes. It is unpacked into a fresh folder as well; when that
//   succeeds, the folder holds exactly the tree the blob describes (read here on its own),
//   and packing the folder and unpacking the archive again restores the same tree, with
//   a tag that names the archive. A stack without the signature is refused.
// - Odd selector: the bytes are the JSON text of a tag, which both readers and
//   `Velk::get_trevix` see as the rules for the members "aid", "did" and "sid" say.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelkIo/data/archive.hpp"
#include "VelkIo/data/common.hpp"
#include "VelkIo/json/reader.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "support/fuzz_files.hpp"
#include "support/trevix_scratch.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::fail;
using test_support::listing;
using test_support::text_member;
using test_support::Tree;

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The components of a recorded path ('\' counts as '/', empty and "." components drop
// out), or nothing for a path that may not be restored (absolute, "..", NUL).
std::optional<std::vector<std::string>> components(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The tree that restoring the blob into an empty folder makes, or nothing where the
// restoring has to fail.
std::optional<Tree> described(const std::uint8_t* blob, std::size_t size) {
  if (size < Trevix::Blob::Header::size) return std::nullopt;
  Tree tree;
  std::size_t at = Trevix::Blob::Header::size;
  const auto take = [&](std::uint64_t n) -> const std::uint8_t* {
    if (n > size - at) return nullptr;
    const std::uint8_t* p = blob + at;
    at += static_cast<std::size_t>(n);
    return p;
  };
  for (;;) {
    const std::uint8_t* p = take(8);
    if (!p) return std::nullopt;
    const std::uint64_t length = le64(p);
    if (length == 0) return tree;
    const std::uint8_t* path = take(length);
    const std::uint8_t* kind = path ? take(1) : nullptr;
    if (!kind) return std::nullopt;
    const auto parts = components(std::string(reinterpret_cast<const char*>(path), length));
    if (!parts) return std::nullopt;
    if (*kind != 0) {
      // A directory with all its missing parents; an existing file in the way fails.
      for (std::size_t i = 1; i <= parts->size(); ++i) {
        auto [it, inserted] = tree.emplace(joined(*parts, i), std::nullopt);
        if (!inserted && it->second) return std::nullopt;
      }
      continue;
    }
    const std::uint8_t* q = take(8);
    const std::uint8_t* content = q ? take(le64(q)) : nullptr;
    if (!content || parts->empty()) return std::nullopt;
    // Its folder must exist already, and no directory may stand in its place.
    if (parts->size() > 1) {
      const auto parent = tree.find(joined(*parts, parts->size() - 1));
      if (parent == tree.end() || parent->second) return std::nullopt;
    }
    const std::string key = joined(*parts, parts->size());
    const auto existing = tree.find(key);
    if (existing != tree.end() && !existing->second) return std::nullopt;
    tree[key] = std::string(reinterpret_cast<const char*>(content), static_cast<std::size_t>(le64(q)));
  }
}


std::shared_ptr<Velk::arrays::StackInterface> stack_of(int type, const std::uint8_t* bytes, std::size_t size) {
  const std::size_t n = size / velk_dt_get_size(type);
  auto stack = Velk::create_stack(type, {n});
  if (n > 0) std::memcpy(stack->get_data_ptr(), bytes, n * velk_dt_get_size(type));
  return stack;
}

void fuzz_unpack(int type, const std::uint8_t* data, std::size_t size) {
  static test_support::TrevixScratch scratch({"fresh", "again"});
  const fs::path fresh = scratch.root / "fresh", again = scratch.root / "again";
  const auto stack = stack_of(type, data, size);
  const std::size_t blob_size = stack->number_of_elements();
  const auto& signature = Trevix::Blob::Header::trvdta_signature;
  const bool signed_blob =
      blob_size >= signature.size() && std::memcmp(data, signature.data(), signature.size()) == 0;

  scratch.reset_target();
  try {
    Trevix::Archive::unpack(stack, scratch.target);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (blob_size == 0 && what != "cannot unpack empty stack") fail("an empty stack was not refused as such");
    if (blob_size > 0 && !signed_blob && what != "signature mismatch") fail("a stack without signature was not refused as such");
  }
  scratch.check_outside();
  if (!signed_blob) return;

  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  fs::remove_all(again, ignored);
  Trevix::Blob::Header header;
  try {
    header = Trevix::Archive::unpack(stack, fresh);
  } catch (const std::exception&) {
    return;
  }
  const auto expected = described(data, blob_size);
  if (!expected) fail("a blob that cannot be restored was restored");
  const Tree restored = listing(fresh);
  if (restored != *expected) fail("the restored tree is not the tree of the blob");
  if (header.version != (data[7] | data[8] << 8 | data[9] << 16 | std::uint32_t(data[10]) << 24))
    fail("the header does not carry the blob's version");

  std::shared_ptr<Velk::arrays::StackInterface> archive = Trevix::Archive::pack(fresh, "label", "archive id");
  Trevix::Archive::unpack(archive, again);
  if (listing(again) != restored) fail("packing and unpacking changed the tree");
  if (Trevix::Archive::infer_data_aid(Velk::get_trevix(archive)) != "archive id")
    fail("the archive's tag does not name it");
}

void fuzz_tag(const std::uint8_t* data, std::size_t size) {
  JSON::Value tag;
  try {
    tag = JSON::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return;
  }
  const std::string aid = text_member(tag, "aid"), did = text_member(tag, "did"), sid = text_member(tag, "sid");
  const std::string data_id = !aid.empty() ? aid : sid == did ? sid : std::string();
  const std::string liveview_id = sid == did ? std::string() : sid;
  if (Trevix::Archive::infer_data_aid(tag) != data_id) fail("infer_data_aid broke its rule");
  if (Trevix::Archive::infer_liveview_sid(tag) != liveview_id) fail("infer_liveview_sid broke its rule");
  std::shared_ptr<Velk::arrays::StackInterface> stack = Velk::create_stack(velk_dt_uint8, {1});
  stack->set_tag("trevix", tag);
  if (!(Velk::get_trevix(stack) == tag)) fail("get_trevix changed the tag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  if (selector & 1) {
    fuzz_tag(data + 1, size - 1);
  } else {
    static const int types[] = {velk_dt_uint8, velk_dt_uint16, velk_dt_single};
    fuzz_unpack(types[(selector >> 1) % 3], data + 1, size - 1);
  }
  return 0;
}

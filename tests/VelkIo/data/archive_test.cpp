/*
 * Packs directory trees into stacks and restores them, checking the archive bytes, the tag that
 * goes with them and the refusals on both sides. Real trees go through Archive::pack, and the
 * result is compared byte by byte or unpacked again. Malformed input comes from blob, which spells
 * out the format independently of the code under test and reaches buffer_to_fs directly or,
 * through stack_of, Archive::unpack. Trees on disk are compared as listing maps. The fixture's
 * "outside" directory starts empty and shows whether a write left the target. The last tests cover
 * id inference, reading the did and making uids.
 */
#include "VelkIo/data/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "VelkIo/data/common.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::le64;
using test_support::read_file;
using test_support::write_file;

// Every entry below `root` (links not followed): path -> content, or nothing for a
// directory, or "-> target" for a symbolic link.
std::map<std::string, std::optional<std::string>> listing(const fs::path& root) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lexically_relative works on the text of the path alone, so a link is listed under its own
    // name. Computing the key through the file system would resolve the link to its target.
    const std::string key = entry.path().lexically_relative(root).generic_string();
    // The link test has to come first: is_directory follows links, so a link to a directory would
    // otherwise be listed as a plain directory.
    if (entry.is_symlink())
      out[key] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[key] = std::nullopt;
    else
      out[key] = read_file(entry.path());
  }
  return out;
}

// A blob: header of the given version, then the entries (content nothing: a directory).
struct Item {
  // Written as given, with no normalising, so tests can pass "..", backslashes or NUL bytes.
  std::string path;
  std::optional<std::string> content;
};
// The signature takes 7 bytes, the version 4 at offset 7 (lowest byte first), the time 8 at offset
// 11 and the reserved field 128 at offset 19, so entries begin at byte 147. An entry is path
// length, path, a flag byte (0 file, 1 directory) and, for a file, content length and content:
// {"a", "1"} takes 8 + 1 + 1 + 8 + 1 = 19 bytes. Nothing is validated, which lets tests build
// broken archives.
std::string blob(const std::vector<Item>& items, std::uint32_t version = 3, bool terminated = true) {
  // The explicit length keeps the NUL that is the seventh byte of the signature; without it the
  // string would end before that byte.
  std::string out("TRVDTA\0", 7);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(version >> (8 * i)));
  out += le64(1700000000);
  // A non-zero fill shows that the reserved bytes are read back from the blob rather than left at
  // zero.
  out += std::string(128, '\x5a');
  for (const Item& item : items) {
    out += le64(item.path.size()) + item.path;
    out.push_back(item.content ? '\0' : '\1');
    if (item.content) out += le64(item.content->size()) + *item.content;
  }
  // A path length of zero ends the entries. Without it the reader meets the end of the bytes where
  // it expects another length.
  if (terminated) out += le64(0);
  return out;
}

// Tests create their trees below root_, next to "outside", so a path that climbs one level out of
// a target still lands inside the test's own root.
class TrevixTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "outside"); }

  // A fresh directory below the test's root.
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // Nothing was written outside the target: the test root holds only what the test made.
  void expect_outside_untouched() { EXPECT_TRUE(fs::is_empty(root_ / "outside")); }

  // The stack is one-dimensional and as long as the blob, with no padding, unlike the square one
  // that pack returns. Unpacking must therefore rely on the bytes and not on the shape.
  static std::shared_ptr<const Velk::arrays::StackInterface> stack_of(const std::string& bytes) {
    std::shared_ptr<Velk::arrays::StackInterface> stack = Velk::create_stack(1, {bytes.size()});
    std::memcpy(stack->get_data_ptr(), bytes.data(), bytes.size());
    return stack;
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ takes
  // its value from temp_.
  test_support::TempDir temp_{"trevix"};
  const fs::path root_ = temp_.path();
};

// With no entries the blob is the 147-byte header plus the 8-byte end marker, 155 bytes. The side
// is floor(sqrt(155)) + 1 = 13, which gives 169 bytes, the last 14 of them padding.
TEST_F(TrevixTest, EmptyDirectoryPacksIntoThirteenSquared) {
  const std::time_t before = std::time(nullptr);
  auto stack = Trevix::Archive::pack(dir("empty"), "my label", "A-1");
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(stack->type(), 1);
  EXPECT_EQ(stack->shape(), (std::vector<std::size_t>{13, 13, 1, 1}));
  const auto* bytes = static_cast<const char*>(stack->get_data_ptr());
  EXPECT_EQ(std::string(bytes, 11), std::string("TRVDTA\0\3\0\0\0", 11));
  std::int64_t created = 0;
  // Offset 11 is not a multiple of 8, so the time is copied out instead of being read through a
  // cast pointer.
  std::memcpy(&created, bytes + 11, 8);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // Covers the reserved field, the end marker and the padding in one go. Label and aid leave no
  // trace in the bytes; they show up only in the tag checked next.
  EXPECT_EQ(std::string(bytes + 19, 169 - 19), std::string(169 - 19, '\0'));
  EXPECT_EQ(JSON::dump(Velk::get_trevix(std::move(stack))),
            R"({"aid":"A-1","did":"","label":"my label","sid":"","type":"data"})");
  EXPECT_EQ(Trevix::Blob::get_fs_size(root_ / "empty"), 155u);
}

TEST_F(TrevixTest, BlobBytesOfASmallTree) {
  const fs::path tree = dir("tree");
  fs::create_directory(tree / "d");
  write_file(tree / "d" / "f", "xy");
  const unsigned long n = Trevix::Blob::get_fs_size(tree);
  // Header and end marker make 155. The directory "d" adds 8 + 1 + 1 = 10, and the file "d/f" adds
  // 8 + 3 + 1 + 8 + 2 = 22.
  EXPECT_EQ(n, 155u + 10u + 22u);
  auto stack = Trevix::Archive::pack(tree, "", "");
  const std::size_t side = stack->shape()[0];
  EXPECT_EQ(side, 14u);  // floor(sqrt(187)) + 1
  const std::string bytes(static_cast<const char*>(stack->get_data_ptr()), side * side);
  // The directory comes before the file inside it. Unpacking depends on this order, since it does
  // not create missing parents for a file.
  const std::string entries = le64(1) + "d" + '\1' + le64(3) + "d/f" + '\0' + le64(2) + "xy";
  EXPECT_EQ(bytes.substr(147, entries.size() + 8), entries + le64(0));
  EXPECT_EQ(bytes.substr(n), std::string(side * side - n, '\0'));

  // A blob of exactly 169 bytes needs a side of 14, not 13.
  fs::create_directory(dir("square") / "abcde");
  // The five-letter directory adds 8 + 5 + 1 = 14 bytes to 155. The side is the floored root plus
  // one even for a perfect square, so at least one padding byte follows the blob.
  EXPECT_EQ(Trevix::Blob::get_fs_size(root_ / "square"), 169u);
  EXPECT_EQ(Trevix::Archive::pack(root_ / "square", "", "")->shape()[0], 14u);

  // fs_to_buffer stays within the size it is given.
  std::string small(n - 1, '\0');
  EXPECT_EQ(error_of([&] {
              Trevix::Blob::fs_to_buffer(Trevix::Blob::Header::make_current_trvdta(), small.data(),
                                         small.size(), tree);
            }),
            "error packing directory: the tree grew while it was packed");
}

TEST_F(TrevixTest, RoundTripOfARealTree) {
  const fs::path tree = dir("dataset");
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "a" / "empty dir");
  fs::create_directories(tree / "zarr" / "trv");
  std::string binary;
  // Since 7 and 256 share no factor, the content runs through all 256 byte values, NUL included,
  // before it repeats.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
  write_file(tree / "a" / "b" / "c" / "deep.bin", binary);
  write_file(tree / "empty", "");
  write_file(tree / ".hidden", "secret");
  // The did comes from this file inside the tree. With no aid given to pack, the tag's sid repeats
  // the did.
  write_file(tree / "zarr" / "trv" / ".zattrs", R"({"did": "D-42", "other": 1})");
  fs::create_symlink("a/b/c/deep.bin", tree / "link");
  fs::create_directory_symlink("a", tree / "dir link");

  std::shared_ptr<Velk::arrays::StackInterface> stack = Trevix::Archive::pack(tree, "L", "");
  EXPECT_EQ(JSON::dump(Velk::get_trevix(stack)),
            R"({"aid":"","did":"D-42","label":"L","sid":"D-42","type":"data"})");
  const fs::path out = root_ / "restored" / "here";
  const auto header = Trevix::Archive::unpack(stack, out);
  EXPECT_EQ(header.version, 3u);
  EXPECT_EQ(header.signature, Trevix::Blob::Header::trvdta_signature);

  // The listing of the source shows both links as "-> target", so their two entries are replaced
  // by what the archive holds for them.
  auto expected = listing(tree);
  expected["link"] = binary;          // a link to a file is stored as that file
  expected["dir link"] = std::nullopt;  // a link to a directory as an empty directory
  EXPECT_EQ(listing(out), expected);
  expect_outside_untouched();

  // Packing twice gives the same entries.
  auto again = Trevix::Archive::pack(tree, "L", "");
  const std::size_t n = Trevix::Blob::get_fs_size(tree);
  // The comparison starts behind the header, whose creation time may differ between the two calls,
  // and stops at n, so it includes the end marker but not the padding.
  EXPECT_EQ(std::memcmp(static_cast<const char*>(again->get_data_ptr()) + 147,
                        static_cast<const char*>(stack->get_data_ptr()) + 147, n - 147),
            0);
}

// Each obstacle is removed before the next one is made; otherwise a later check could pass because
// of an earlier obstacle.
TEST_F(TrevixTest, PackRefusals) {
  const fs::path tree = dir("tree");
  write_file(root_ / "outside.txt", "not yours");
  fs::create_symlink(root_ / "outside.txt", tree / "escape");
  EXPECT_EQ(error_of([&] { Trevix::Archive::pack(tree, "", ""); }),
            "symbolic link " + (tree / "escape").string() + " points outside " + tree.string());
  fs::remove(tree / "escape");
  // The target is relative to the directory holding the link, so ".." means the test root, one
  // level above the packed tree.
  fs::create_directory_symlink("..", tree / "up");
  EXPECT_THROW(Trevix::Archive::pack(tree, "", ""), std::runtime_error);
  fs::remove(tree / "up");

  fs::create_symlink("missing", tree / "dangling");
  EXPECT_THROW(Trevix::Archive::pack(tree, "", ""), fs::filesystem_error);
  fs::remove(tree / "dangling");
  EXPECT_THROW(Trevix::Archive::pack(root_ / "no such dir", "", ""), fs::filesystem_error);
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(Trevix::Archive::pack(tree, "", ""), fs::filesystem_error);
  fs::remove(tree / "pipe");

  write_file(tree / "locked", "data");
  write_file(tree / "locked empty", "");
  fs::permissions(tree / "locked", fs::perms::none);
  fs::permissions(tree / "locked empty", fs::perms::none);
  // Skipping leaves the test at this point. Root ignores the missing permissions, so the refusal
  // below would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  EXPECT_EQ(error_of([&] { Trevix::Archive::pack(tree, "", ""); }),
            "error writing file " + (tree / "locked").string() + ", 4 bytes");
  // Only the unreadable file of zero bytes is left, and packing accepts it.
  fs::remove(tree / "locked");
  EXPECT_NO_THROW(Trevix::Archive::pack(tree, "", ""));
}

TEST_F(TrevixTest, UnpackChecksTheStack) {
  const fs::path out = root_ / "out";
  EXPECT_EQ(error_of([&] { Trevix::Archive::unpack(nullptr, out); }), "cannot unpack empty stack");
  // A dimension of zero means no elements, which is reported just like a null stack.
  EXPECT_EQ(error_of([&] { Trevix::Archive::unpack(Velk::create_stack(1, {0, 4}), out); }),
            "cannot unpack empty stack");
  std::string wrong = blob({});
  // Changes the last signature byte, the NUL, so a comparison that stops at the end of a C string
  // would miss it.
  wrong[6] = 'X';
  EXPECT_EQ(error_of([&] { Trevix::Archive::unpack(stack_of(wrong), out); }), "signature mismatch");
  EXPECT_EQ(error_of([&] { Trevix::Archive::unpack(stack_of("TRVDT"), out); }), "signature mismatch");
  // Checked before the successful call below, which creates the folder.
  EXPECT_FALSE(fs::exists(out));

  // Version 7 differs from the 3 that pack writes, yet it is accepted and handed back to the
  // caller.
  const auto header = Trevix::Archive::unpack(stack_of(blob({{"f", "1"}}, 7)), out);
  EXPECT_EQ(header.version, 7u);
  EXPECT_EQ(header.creation_time, 1700000000);
  EXPECT_EQ(header.reserved[127], 0x5a);
  EXPECT_EQ(read_file(out / "f"), "1");
}

TEST_F(TrevixTest, UnpackIntoAFilledFolder) {
  const fs::path out = dir("out");
  fs::create_directory(out / "d");
  write_file(out / "d" / "f", "old and longer");
  write_file(out / "keep", "kept");
  Trevix::Blob::Header header;
  // Empty braces mean a directory and "" an empty file. The backslash in "d\f" is taken as a
  // separator, so this entry replaces the existing d/f, and the shorter content must leave nothing
  // of the old one behind.
  const std::string bytes = blob({{"d", {}}, {"d\\f", "new"}, {"e", {}}, {"e/g", ""}});
  header = Trevix::Blob::buffer_to_fs(bytes.data(), bytes.size(), out);
  EXPECT_EQ(header.version, 3u);
  const std::map<std::string, std::optional<std::string>> expected = {
      {"d", std::nullopt}, {"d/f", "new"}, {"e", std::nullopt}, {"e/g", ""}, {"keep", "kept"}};
  EXPECT_EQ(listing(out), expected);

  // A file before the entry of its directory.
  const std::string early = blob({{"x/f", "ab"}, {"x", {}}});
  EXPECT_EQ(error_of([&] { Trevix::Blob::buffer_to_fs(early.data(), early.size(), out); }),
            "error writing file " + (out / "x/f").string() + ", 2 bytes");
}

TEST_F(TrevixTest, HostileBlobsWriteNothing) {
  // Points into the test's own "outside" directory, so a write that did get through would be
  // noticed there.
  const std::string absolute = (root_ / "outside" / "x").string();
  std::string past_path = blob({{"a", "1"}}, 3, false);
  // The first path length claims 1000 bytes. The error names byte 155, just behind that length
  // field, where the path would start.
  past_path.replace(147, 8, le64(1000));
  std::string past_content = blob({{"a", "1"}}, 3, false);
  // Skips path length, one path byte and flag to reach the content length at byte 157. The content
  // would start at 165, the position in the error.
  past_content.replace(147 + 8 + 1 + 1, 8, le64(std::uint64_t(1) << 62));
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent", blob({{"ok", "1"}, {"../x", "evil"}}), "unsafe path in archive: '../x'"},
      {"parent in the middle", blob({{"a", {}}, {"a/../../x", "evil"}}),
       "unsafe path in archive: 'a/../../x'"},
      {"parent by backslash", blob({{"..\\x", "evil"}}), "unsafe path in archive: '../x'"},
      {"absolute", blob({{absolute, "evil"}}), "unsafe path in archive: '" + absolute + "'"},
      {"absolute directory", blob({{"/", {}}}), "unsafe path in archive: '/'"},
      {"NUL in a path", blob({{std::string("a\0/../../x", 10), "evil"}}), ""},
      {"path past the end", past_path, "corrupt archive: entry at byte 155 runs past the end"},
      {"content past the end", past_content, "corrupt archive: entry at byte 165 runs past the end"},
      {"no end marker", blob({{"a", "1"}}, 3, false),
       "corrupt archive: entry at byte 166 runs past the end"},
      {"no header", blob({}).substr(0, 146), "corrupt archive: 146 bytes hold no header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deliberately not made with dir(): its absence afterwards proves that nothing was created,
    // even where a valid entry such as "ok" comes first.
    const fs::path out = root_ / "target";
    const std::string error = error_of([&] {
      Trevix::Blob::buffer_to_fs(c.bytes.data(), c.bytes.size(), out);
    });
    // A case without an expected text only requires that some error is reported.
    if (c.error.empty())
      EXPECT_NE(error, "<no error>");
    else
      EXPECT_EQ(error, c.error);
    EXPECT_FALSE(fs::exists(out));  // checked whole before anything is made
    expect_outside_untouched();
  }
}

// Texts that quote a path of an archive or of the tree being packed show its control
// bytes and the bytes that are not UTF-8 escaped: they can neither forge a log line nor
// drive a terminal.
TEST_F(TrevixTest, QuotedPathsAreEscaped) {
  const fs::path out = dir("escaped");
  const fs::path tree = dir("hostile tree");
  write_file(root_ / "outside.txt", "not yours");
  fs::create_symlink(root_ / "outside.txt", tree / "l\x1b]0;x\a");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  const auto restore = [&](std::string bytes) {
    // The bytes are captured by value because the call runs later, in the loop, when the argument
    // of restore is gone.
    return [&out, bytes] { Trevix::Blob::buffer_to_fs(bytes.data(), bytes.size(), out); };
  };
  // Control bytes appear as short escapes such as \n, \r and \t or as \x1B and \x07. In the second
  // case \xC3 opens a two-byte UTF-8 sequence, but a slash follows, so it is escaped as well.
  const std::vector<Case> cases = {
      {"unsafe path", restore(blob({{"x\x1b[2J\nFAKE LOG LINE/../../y", "evil"}})),
       "unsafe path in archive: 'x\\x1B[2J\\nFAKE LOG LINE/../../y'"},
      {"not UTF-8", restore(blob({{"\xff\xc3/../z", "evil"}})), "unsafe path in archive: '\\xFF\\xC3/../z'"},
      {"file before its directory", restore(blob({{"d\r/f", "ab"}, {"d\r", {}}})),
       "error writing file " + out.string() + "/d\\r/f, 2 bytes"},
      {"directory over a file", restore(blob({{"f\t", ""}, {"f\t/g", {}}})),
       "filesystem error: cannot create directory: Not a directory [" + out.string() + "/f\\t/g]"},
      {"link out of the tree", [&] { Trevix::Archive::pack(tree, "", ""); },
       "symbolic link " + tree.string() + "/l\\x1B]0;x\\x07 points outside " + tree.string()},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.what;
}

// The links exist before unpacking. The blobs write a file through the directory link, list that
// link as a directory first, create a directory below it, and write over the file link.
TEST_F(TrevixTest, LinksInTheTargetAreNotFollowed) {
  const fs::path out = dir("target");
  write_file(root_ / "outside" / "file", "mine");
  fs::create_directory_symlink(root_ / "outside", out / "link");
  fs::create_symlink(root_ / "outside" / "file", out / "file link");
  const auto before = listing(root_ / "outside");
  const std::vector<std::string> blobs = {
      blob({{"link/x", "evil"}}),
      blob({{"link", {}}, {"link/x", "evil"}}),
      blob({{"link/sub", {}}}),
      blob({{"file link", "evil"}}),
  };
  for (const std::string& bytes : blobs) {
    EXPECT_ANY_THROW(Trevix::Blob::buffer_to_fs(bytes.data(), bytes.size(), out));
    // Compares contents as well as names, so overwriting "file" through its link would be noticed.
    EXPECT_EQ(listing(root_ / "outside"), before);
  }
}

// A non-empty aid wins; without one the did serves as aid, but only if the sid equals it. The sid
// counts for a live view only if it differs from the did: did "D" with sid "S" gives "S", with sid
// "D" nothing.
TEST(TrevixTags, InferIds) {
  auto tag = [](std::string aid, std::string did, std::string sid) {
    JSON::Object map;
    // "-" leaves the key out altogether, as distinct from storing an empty text.
    if (aid != "-") map["aid"] = aid;
    if (did != "-") map["did"] = did;
    if (sid != "-") map["sid"] = sid;
    return JSON::Value(map);
  };
  struct Case {
    JSON::Value tag;
    const char* data_aid;
    const char* liveview_sid;
  };
  const std::vector<Case> cases = {
      {tag("", "D", "D"), "D", ""},
      {tag("", "D", "S"), "", "S"},
      {tag("A", "D", "S"), "A", "S"},
      {tag("A", "D", "D"), "A", ""},
      {tag("", "", ""), "", ""},
      {tag("-", "-", "-"), "", ""},
      {tag("-", "D", "-"), "", ""},
      {JSON::Value("not an object"), "", ""},
      {JSON::Value(JSON::Object{{"aid", JSON::Value(5)}, {"did", JSON::Value("D")},
                                {"sid", JSON::Value("D")}}),
       "D", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JSON::dump(c.tag));
    EXPECT_EQ(Trevix::Archive::infer_data_aid(c.tag), c.data_aid);
    EXPECT_EQ(Trevix::Archive::infer_liveview_sid(c.tag), c.liveview_sid);
  }
}

// A missing file and a file without a text under "did" are told apart by exception type: a stream
// failure for the first, a bad variant access for the second.
TEST_F(TrevixTest, ReadDid) {
  const fs::path tree = dir("ds");
  EXPECT_THROW(Trevix::Archive::read_did(tree), std::ios_base::failure);
  fs::create_directories(tree / "zarr" / "trv");
  for (const char* text : {"[1]", "{}", R"({"did": 5})", "null"}) {
    write_file(tree / "zarr" / "trv" / ".zattrs", text);
    EXPECT_THROW(Trevix::Archive::read_did(tree), std::bad_variant_access) << text;
  }
  write_file(tree / "zarr" / "trv" / ".zattrs", R"({"did": "abc"})");
  EXPECT_EQ(Trevix::Archive::read_did(tree), "abc");
}

// Checks the text form of a random (version 4) UUID in lower case: the version digit at index 14
// and the variant digit at index 19, which may only be 8, 9, a or b.
TEST(Trevix, MakeUid) {
  const std::string a = Trevix::make_uid(), b = Trevix::make_uid();
  EXPECT_NE(a, b);
  for (const std::string& uid : {a, b}) {
    ASSERT_EQ(uid.size(), 36u);
    for (std::size_t i : {8, 13, 18, 23}) EXPECT_EQ(uid[i], '-');
    EXPECT_EQ(uid[14], '4');
    EXPECT_NE(std::string("89ab").find(uid[19]), std::string::npos);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

}  // namespace

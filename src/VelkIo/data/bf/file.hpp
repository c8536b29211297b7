// A VBF container file: a description, a chain of sample stacks and a section of named
// byte strings ("file tags"), of which "ome_xml" holds the file's OME-XML document with
// one image per stack.
//
// Layout (little-endian; every stored position is an absolute byte position):
//   file header   "VELK_BF\n", u16 0xFFFF, u32 version (2), u64 first stack header (0:
//                 none), u32 description length, the description, and from version 2 on
//                 u64 position of the tag section (0 until the file is closed)
//   stacks        header, name, description, data segment, footer (see stack.hpp); each
//                 header holds the position of the next one (0 ends the chain)
//   tag section   {u32 key length, key, u32 value length, value}..., u32 0
//
// Callers hold files as std::shared_ptr<FileInterface> from Velk::create_file or
// Velk::open_file. A file opened for reading has every stack complete and readable; a
// file opened for writing (or modifying, which appends to an existing file) takes new
// stacks through add_stack and writes its tag section when it is closed. A file object is
// used by one thread at a time; only compressed segments run jobs on the launcher of the
// file's ThreadingSupport.
//
// Errors: wrong use and files that are not (complete) VBF files are std::runtime_error;
// failures of the operating system, short reads included, are VelkError. Sizes, counts
// and positions read from a file are checked against the file before they are used.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VelkIo/data/arrays/stack.hpp"
#include "VelkIo/data/bf/disk_file.hpp"
#include "VelkIo/data/bf/stack.hpp"

namespace OME {
class Root;
}

namespace Velk::bf {

class FileInterface {
 public:
  // Where a tag value lies in the file: its first byte and its length.
  struct TagFileLocation {
    std::uint64_t position = 0;
    std::uint32_t length = 0;
    bool operator==(const TagFileLocation&) const = default;
  };
  using ProgressCallback = std::function<bool(std::uint64_t)>;
  using ReadMetadataCallback = std::function<void(std::map<std::string, TagFileLocation>)>;
  using WriteMetadataCallback = std::function<void()>;

  // Defaults that every stack created afterwards copies.
  WriteMode write_mode;
  std::int32_t compression_type = 0;  // 0 none, 1 zlib
  std::int32_t compression_level = 1;

  // Uses a stream opened elsewhere (left open by close()); one opened for appending is
  // refused for Write and Modify, as its writes would all go to its end.
  virtual void attach(FILE* stream, DiskFile::Mode mode) = 0;
  // Read: an existing file, all stacks complete; Write: a new file; Modify: an existing
  // file that takes further stacks. The path is opened as given, as fopen() resolves it. In Read mode a path whose extension is exactly
  // ".dbl" opens a legacy raw image (raw_image.hpp) as a file of one stack: its sizes up
  // to the last one other than 1, its lengths, no tags and an empty document.
  virtual void open(const std::filesystem::path& path, DiskFile::Mode mode) = 0;
  // Writes the file header if still pending and ends every unfinished stack; writes no
  // tag section.
  virtual void flush() = 0;
  // Ends every unfinished stack, writes the tag section and closes the stream. An error
  // while ending a stack leaves the file open, its stacks as they were; what stdio still
  // holds is written before the stream closes, and a failure there throws with the stream
  // released. A stack that a failed write left short (a fixed-size stack without all its
  // samples, a growing one amid a step) fails to end with that write's failure, for want
  // of room, say; every other step that fails says its own.
  virtual void close() = 0;
  // As close(), but hands the stream back open.
  virtual FILE* detach() = 0;
  // The largest piece in which stacks convert and transfer samples; at least 16 bytes
  // and below 4 GiB.
  virtual void set_chunk_size(std::uint64_t bytes) = 0;
  // Only while writing and before the file header is written.
  virtual void set_file_desc(const std::string& description) = 0;
  virtual void get_file_desc(std::string& description) const = 0;
  virtual std::uint64_t get_num_stacks() const = 0;
  // True for a stream given by attach() and on a file object never opened.
  virtual bool is_attached() const = 0;
  // Called after every piece a stack reads or writes with its size in bytes; false
  // cancels that read or write ("Cancelled by user.").
  virtual void set_progress_cb(const ProgressCallback& callback) = 0;
  // The value at `location` (from the read-metadata callback); the stream position is
  // kept.
  virtual std::string read_tag(TagFileLocation location) = 0;
  // Installed, opening scans the tag section and hands every key with its value's
  // location to the callback instead of loading the file tags.
  virtual void set_read_metadata_cb(const ReadMetadataCallback& callback) = 0;
  // One tag whose value is written in pieces: start_tag, write_tag_data..., end_tag.
  virtual void start_tag(const std::string& key) = 0;
  virtual void write_tag_data(const char* data, std::uint64_t size) = 0;
  virtual void end_tag() = 0;
  // Installed, closing calls it to write the tag section (write_tag, start_tag, ...) in
  // place of the file tags and "ome_xml".
  virtual void set_write_metadata_cb(const WriteMetadataCallback& callback) = 0;
  // Files opened for reading: moves to the end of the stack's area and returns it.
  virtual std::uint64_t seek_to_end_of_stack(std::uint32_t index) = 0;
  // New stacks; a type of 0 is fixed by the first write. A last size of 0 (first
  // overloads only) makes the last axis grow with the samples written. Earlier stacks that
  // are written in place end first; one that cannot end refuses the new stack, and one
  // that a failed write left short refuses it for good ("Cannot add next stack: Stack 0 was
  // left with 24576 of 100000 samples written by a failed write: Failed writing ...").
  virtual std::shared_ptr<StackInterface> add_stack(int type, const std::vector<std::uint64_t>& shape,
                                                    bool data_less) = 0;
  virtual std::shared_ptr<StackInterface> add_stack(const arrays::StackInfoInterface& info, int type,
                                                    bool data_less) = 0;
  virtual std::shared_ptr<StackInterface> add_stack(int type, const std::vector<std::uint64_t>& shape,
                                                    WriteMode mode, bool data_less) = 0;
  virtual std::shared_ptr<StackInterface> add_stack(const arrays::StackInfoInterface& info,
                                                    WriteMode mode, int type, bool data_less) = 0;
  // "Invalid stack index '{}'." (VelkError) beyond the last stack.
  virtual std::shared_ptr<StackInterface> get_stack(std::uint64_t index) const = 0;
  // A new file stack with the stack's metadata and samples (type 0: the stack's type).
  virtual void write_stack(const arrays::StackInterface* stack, int type) = 0;
  // A new in-memory stack with the file stack's metadata and samples (type 0: its type).
  virtual std::unique_ptr<arrays::StackInterface> read_stack(std::uint64_t index, int type) const = 0;
  // A complete tag at the stream position (for write-metadata callbacks).
  virtual void write_tag(const std::string& key, const std::string& value) = 0;
  virtual void set_threading_support(ThreadingSupport support) = 0;
  // The stream's mode; -1 when closed.
  virtual DiskFile::Mode mode() = 0;
  virtual bool is_open() = 0;
  virtual ~FileInterface() = default;
  // The file's OME document, made on first use from the tag "ome_xml" (or empty).
  virtual OME::Root& metadata() = 0;
  // Non-empty keys only; "ome_xml" is replaced by the document's text at close.
  virtual void set_tag(const std::string& key, const std::string& value) = 0;
  // std::out_of_range for a missing key.
  virtual const std::string& tag(const std::string& key) const = 0;
};

class FileImp final : public FileInterface,
                      public DiskFile,
                      public std::enable_shared_from_this<FileImp> {
 public:
  static constexpr std::uint64_t default_chunk_size = 0x400000;
  // Where the samples of a legacy raw image start.
  static constexpr std::uint64_t raw_image_header_size = 128;

  explicit FileImp(bool metadata_less);
  // As close_as_destroyed(); a failure goes to the warning callback (VelkError) with the
  // file's path, unless close(), detach() or close_as_destroyed() raised one to its caller
  // last.
  ~FileImp() override;

  void attach(FILE* stream, DiskFile::Mode mode) override;
  void open(const std::filesystem::path& path, DiskFile::Mode mode) override;
  void flush() override;
  void close() override;
  FILE* detach() override;
  void set_chunk_size(std::uint64_t bytes) override;
  void set_file_desc(const std::string& description) override;
  void get_file_desc(std::string& description) const override;
  std::uint64_t get_num_stacks() const override;
  bool is_attached() const override;
  void set_progress_cb(const ProgressCallback& callback) override;
  std::string read_tag(TagFileLocation location) override;
  void set_read_metadata_cb(const ReadMetadataCallback& callback) override;
  void start_tag(const std::string& key) override;
  void write_tag_data(const char* data, std::uint64_t size) override;
  void end_tag() override;
  void set_write_metadata_cb(const WriteMetadataCallback& callback) override;
  std::uint64_t seek_to_end_of_stack(std::uint32_t index) override;
  std::shared_ptr<StackInterface> add_stack(int type, const std::vector<std::uint64_t>& shape,
                                            bool data_less) override;
  std::shared_ptr<StackInterface> add_stack(const arrays::StackInfoInterface& info, int type,
                                            bool data_less) override;
  std::shared_ptr<StackInterface> add_stack(int type, const std::vector<std::uint64_t>& shape,
                                            WriteMode mode, bool data_less) override;
  std::shared_ptr<StackInterface> add_stack(const arrays::StackInfoInterface& info, WriteMode mode,
                                            int type, bool data_less) override;
  std::shared_ptr<StackInterface> get_stack(std::uint64_t index) const override;
  void write_stack(const arrays::StackInterface* stack, int type) override;
  std::unique_ptr<arrays::StackInterface> read_stack(std::uint64_t index, int type) const override;
  void write_tag(const std::string& key, const std::string& value) override;
  void set_threading_support(ThreadingSupport support) override;
  DiskFile::Mode mode() override;
  bool is_open() override;
  OME::Root& metadata() override;
  void set_tag(const std::string& key, const std::string& value) override;
  const std::string& tag(const std::string& key) const override;

  // ---- used by the file-backed stacks --------------------------------------------------

  // Writes the file header at the stream position if it is still pending.
  void write_header();
  // Links a stack whose header was just written into the chain.
  void on_stack_header_written(StackImp* stack);
  void write_tags(const std::map<std::string, std::string>& tags);
  void write_sentinel_tag();
  // Reads tags up to their end marker; lengths that run past `end` (default: the end of
  // the file) are refused before anything is allocated for them.
  void read_tags(std::map<std::string, std::string>& tags, std::uint64_t end = ~std::uint64_t(0));
  // Refuses, with the error of a short read, to read `count` items of `size` bytes that
  // would run past `end` (default: the end of the file as it was opened).
  void expect_bytes(std::uint64_t count, std::uint64_t size = 1,
                    std::uint64_t end = ~std::uint64_t(0));
  // Reads a u32 length and refuses it when that many bytes would run past `end`.
  std::uint32_t read_length(std::uint64_t end = ~std::uint64_t(0));
  std::uint64_t chunk_size() const noexcept { return chunk_size_; }
  const ProgressCallback& progress_cb() const noexcept { return progress_cb_; }
  // Releases all stacks without touching the file.
  void clear() noexcept;
  // What destroying an open file object does, with its failure raised (for a stack that a
  // failed write left short, that write's failure, as close() does): ends unfinished stacks
  // by truncation, writes the tag section and closes a stream that open() made, which is
  // released also when a step fails.
  void close_as_destroyed();

 private:
  std::shared_ptr<StackInterface> add_stack(std::shared_ptr<StackImp> stack);
  // Forgets everything of a file opened before.
  void reset();
  void set_up(DiskFile::Mode mode);
  void read_file();
  void close_imp(bool truncate);
  void close_as_destroyed_imp();
  // Runs a closing step whose failure reaches the caller, and remembers whether it did.
  template <class F>
  auto raised_to_caller(F&& step) -> decltype(step());
  void write_metadata();
  void read_metadata();
  // The ".dbl" import: -1 when the path's extension is not exactly ".dbl", 0 when the
  // file was opened read-only as one stack ("Error reading .dbl file." when it cannot be
  // read whole).
  int open_bf_dbl(const std::filesystem::path& path);
  // Ends an unfinished stack as write_end() does, or by truncation; where a failed write
  // left the stack short, a failure to end it is that write's.
  void end_stack(StackImp& stack, bool truncate);
  // The size of the stream; the position is kept.
  std::uint64_t stream_size();

  std::uint64_t link_position_ = 0;
  bool header_pending_ = false;
  bool writable_ = false;
  std::vector<std::shared_ptr<StackImp>> stacks_;
  ProgressCallback progress_cb_;
  ReadMetadataCallback read_metadata_cb_;
  WriteMetadataCallback write_metadata_cb_;
  std::string description_;
  std::uint32_t version_ = 2;
  std::map<std::string, std::string> tags_;
  const bool metadata_less_;
  std::unique_ptr<OME::Root> metadata_;
  std::uint64_t tag_section_position_ = 0;
  std::uint64_t tag_section_end_ = 0;
  std::uint64_t tag_field_position_ = 0;
  std::uint64_t chunk_size_ = default_chunk_size;
  std::uint32_t current_tag_length_ = 0;
  // The end of the stream when it was opened, which bounds what is read from it.
  std::uint64_t read_end_ = 0;
  // Holds a legacy raw image, not a VBF file.
  bool raw_image_ = false;
  // The last close(), detach() or close_as_destroyed() raised its failure to the caller.
  bool close_failure_raised_ = false;
};

}  // namespace Velk::bf

namespace Velk {

// A new file object, not yet open. A metadata-less one writes no metadata and reads no
// file tags (and so opens files whose writer never closed them).
std::shared_ptr<bf::FileInterface> create_file(bool metadata_less);
// create_file(false), then open(path, mode).
std::shared_ptr<bf::FileInterface> open_file(const std::filesystem::path& path,
                                             bf::DiskFile::Mode mode);

}  // namespace Velk

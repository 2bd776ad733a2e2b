// Reading an mbox file one message at a time.
//
// An mbox is messages one after the other, each after a "From " separator line, with a "From "
// line inside a message quoted by a ">" written in front of it. Two quoting rules are in use:
//
//   mboxrd  every line matching ^>*From  gets one more ">"; reading takes one ">" off every
//           line matching ^>+From , so any message comes back byte for byte.
//   mboxo   only lines beginning "From " get a ">"; reading takes the ">" off lines beginning
//           ">From ". A message that itself held a line beginning ">From " cannot be told
//           apart and comes back with "From " there: the format loses that, not the reader.
//
// A separator is a line beginning "From " at the start of the file or after an empty line; the
// empty line before it belongs to the file, not to the message before it, and so does a last
// empty line at the end of the file. Lines may end in LF or CR LF; a last message may end
// without a line break.
//
// MboxReader reads the file sequentially, with one buffer, and keeps of a message only its
// header block (for the identity of the message) and where it lies in the file; ReadAt reads a
// message back, unquoted, when it is to be sent. So memory is bounded by the largest header
// block, whatever the size of the file.
//
// Thread-safety: Next is called by one thread at a time; ReadAt may be called from any number
// of threads at once, also while Next runs (it reads with pread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::importer {

enum class MboxFormat { kMboxrd, kMboxo };

// "mboxrd" or "mboxo"; an error otherwise.
Result<MboxFormat> ParseMboxFormat(std::string_view text);

// One message of the file.
struct MboxEntry {
  std::uint64_t number = 0;  // 1 for the first message
  std::uint64_t offset = 0;  // of its first byte (after the separator line)
  std::uint64_t length = 0;  // bytes in the file, quoting included
  std::string separator{};   // the "From ..." line, without its line ending
  std::string header{};      // the header block, unquoted, with the empty line after it
};

// The lines of `raw` with the quoting of `format` taken off.
std::string UnquoteFrom(std::string_view raw, MboxFormat format);

class MboxReader {
 public:
  // Header blocks longer than this are cut (the message is still read whole by ReadAt).
  static constexpr std::size_t kMaxHeader = 1 << 20;

  static Result<std::unique_ptr<MboxReader>> Open(const std::string& path, MboxFormat format);
  ~MboxReader();
  MboxReader(const MboxReader&) = delete;
  MboxReader& operator=(const MboxReader&) = delete;

  // The next message; false at the end of the file. Fails when the file does not begin with a
  // separator (it is no mbox) or cannot be read.
  Result<bool> Next(MboxEntry* out);

  // The message of `entry`, unquoted.
  Result<std::string> ReadAt(const MboxEntry& entry) const;

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return line_start_; }  // bytes read so far

 private:
  MboxReader(int fd, std::uint64_t size, MboxFormat format)
      : fd_(fd), size_(size), format_(format) {}
  // A piece of the file: a whole line with its line ending, or, for a line longer than the
  // buffer, a part of one. `starts_line`/`ends_line` say which.
  struct Chunk {
    std::string_view data;
    std::uint64_t offset = 0;
    bool starts_line = false;
    bool ends_line = false;
  };
  Result<bool> NextChunk(Chunk* out);

  static constexpr std::size_t kBuffer = 1 << 20;

  const int fd_;
  const std::uint64_t size_;
  const MboxFormat format_;
  std::string buf_{};             // bytes read from the file
  std::size_t pos_ = 0;           // first byte of buf_ not handed out
  std::size_t end_ = 0;           // bytes of buf_ that hold data
  std::uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  std::uint64_t line_start_ = 0;  // file offset of the next chunk
  bool mid_line_ = false;         // the last chunk ended inside a line
  bool eof_ = false;
  bool started_ = false;
  bool have_pending_ = false;  // a separator was read: a message follows
  std::string pending_separator_{};
  std::uint64_t pending_offset_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace korvid::importer

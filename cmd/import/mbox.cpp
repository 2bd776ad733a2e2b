/*
 * Splits the file in one forward pass. NextChunk turns the buffer into lines, or parts of very
 * long ones, and Next groups these into messages. The end of a message shows only when the
 * following separator has been read, so Next keeps that separator in the pending_ fields, and the
 * next call starts from them. ReadAt leaves the buffer and this state alone: it uses just the
 * descriptor, the format and the entry.
 */
#include "cmd/import/mbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvid::importer {

namespace {

bool IsBlank(std::string_view line) { return line == "\n" || line == "\r\n"; }

// The number of '>' a line begins with when they are followed by "From "; -1 when the line
// is no (quoted) From line.
int QuoteDepth(std::string_view line) {
  // "From x" gives 0, ">>From x" gives 2, and "> From x" gives -1 because of the space.
  std::size_t n = 0;
  while (n < line.size() && line[n] == '>') ++n;
  if (line.substr(n).starts_with("From ")) return static_cast<int>(n);
  return -1;
}

// Appends `line`, one line or the start of one, with its quoting taken off.
void AppendUnquoted(std::string* out, std::string_view line, MboxFormat format) {
  // ">>From x" has depth 2: mboxrd turns it into ">From x", mboxo leaves it alone. The start of a
  // line is enough to decide, but a later part of a long line must not come here, as a ">From " at
  // its front lies inside the line.
  const int depth = QuoteDepth(line);
  const bool quoted = format == MboxFormat::kMboxrd ? depth >= 1 : depth == 1;
  if (quoted) line.remove_prefix(1);
  out->append(line);
}

std::string_view StripLineEnd(std::string_view line) {
  // The LF has to go first, or the CR of a CR LF pair is not yet at the end.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<MboxFormat> ParseMboxFormat(std::string_view text) {
  if (text == "mboxrd") return MboxFormat::kMboxrd;
  if (text == "mboxo") return MboxFormat::kMboxo;
  return Fail("unknown mbox format {} (mboxrd or mboxo)", text);
}

std::string UnquoteFrom(std::string_view raw, MboxFormat format) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const auto nl = raw.find('\n');
    // The line keeps its line break and is never empty, so the bytes are copied unchanged apart
    // from the quoting, and the loop ends.
    const std::string_view line = raw.substr(0, nl == std::string_view::npos ? raw.size() : nl + 1);
    AppendUnquoted(&out, line, format);
    raw.remove_prefix(line.size());
  }
  return out;
}

Result<std::unique_ptr<MboxReader>> MboxReader::Open(const std::string& path, MboxFormat format) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("failed in opening {}: {}", path, std::strerror(errno));
  // A regular file is required because the reader relies on a size and on pread, which a pipe does
  // not offer.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("{} is not a regular file", path);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<MboxReader>(
      new MboxReader(fd, static_cast<std::uint64_t>(st.st_size), format));
}

MboxReader::~MboxReader() { ::close(fd_); }

// out->data points into buf_ and holds only until the next call, which may move the bytes; callers
// copy what they want to keep.
Result<bool> MboxReader::NextChunk(Chunk* out) {
  if (buf_.empty()) buf_.resize(kBuffer);
  for (;;) {
    const std::string_view avail(buf_.data() + pos_, end_ - pos_);
    const auto nl = avail.find('\n');
    // A chunk is ready when it ends in a line break, when it is the unfinished last line of the
    // file, or when one line fills the entire buffer and there is no room to read more.
    if (nl != std::string_view::npos || (eof_ && !avail.empty()) || avail.size() == kBuffer) {
      const std::size_t n = nl != std::string_view::npos ? nl + 1 : avail.size();
      *out = Chunk{.data = avail.substr(0, n),
                   .offset = buf_offset_ + pos_,
                   .starts_line = !mid_line_,
                   .ends_line = nl != std::string_view::npos || eof_};
      mid_line_ = !out->ends_line;
      pos_ += n;
      line_start_ = buf_offset_ + pos_;
      return true;
    }
    if (eof_) return false;
    // Keep the unfinished line and fill the rest of the buffer.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    // buf_offset_ + end_ stays the file offset of the next byte to read, so both have to be
    // adjusted before pos_ is reset.
    buf_offset_ += pos_;
    end_ -= pos_;
    pos_ = 0;
    const ssize_t r =
        ::pread(fd_, buf_.data() + end_, kBuffer - end_, static_cast<off_t>(buf_offset_ + end_));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("failed in reading the mbox file: {}", std::strerror(errno));
    }
    // No return yet: the next round hands out a last line without a line break, if there is one.
    if (r == 0) eof_ = true;
    end_ += static_cast<std::size_t>(r);
  }
}

Result<bool> MboxReader::Next(MboxEntry* out) {
  Chunk c;
  if (!started_) {
    started_ = true;
    for (;;) {
      auto got = NextChunk(&c);
      if (!got) return std::unexpected(got.error());
      if (!*got) return false;  // an empty file holds no message
      if (c.starts_line && c.ends_line && IsBlank(c.data)) continue;
      if (!c.starts_line || !c.data.starts_with("From ")) {
        return Fail("the file does not begin with a \"From \" line: it is no mbox file");
      }
      // Copied before the loop below, whose NextChunk calls overwrite the buffer.
      pending_separator_ = std::string(StripLineEnd(c.data));
      while (!c.ends_line) {  // a separator longer than the buffer: keep its start
        got = NextChunk(&c);
        if (!got) return std::unexpected(got.error());
        if (!*got) break;
      }
      pending_offset_ = line_start_;
      have_pending_ = true;
      break;
    }
  }
  if (!have_pending_) return false;

  MboxEntry e;
  e.number = ++count_;
  e.offset = pending_offset_;
  e.separator = std::move(pending_separator_);
  bool in_header = true;
  // Starts false, so a "From " line directly after a separator is text of the message and does not
  // begin another.
  bool prev_blank = false;
  std::uint64_t prev_blank_offset = 0;
  std::uint64_t end = size_;
  have_pending_ = false;
  for (;;) {
    auto got = NextChunk(&c);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      // For "From x\nSubject: 1\n\nfirst\n\n" the message starts at 7 and the last empty line at
      // 25 of 26 bytes, so the length is 18 and that line is left out.
      end = prev_blank ? prev_blank_offset : size_;
      break;
    }
    if (c.starts_line && prev_blank && c.data.starts_with("From ")) {
      end = prev_blank_offset;
      pending_separator_ = std::string(StripLineEnd(c.data));
      while (!c.ends_line) {
        // This can report the end of the file: a last line that exactly filled the buffer was
        // handed out before the end was noticed.
        got = NextChunk(&c);
        if (!got) return std::unexpected(got.error());
        if (!*got) break;
      }
      pending_offset_ = line_start_;
      have_pending_ = true;
      break;
    }
    // starts_line matters: the line break of a 3 MiB line can arrive as a chunk of its own, and it
    // is no empty line.
    const bool blank = c.starts_line && c.ends_line && IsBlank(c.data);
    if (in_header && e.header.size() < kMaxHeader) {
      if (c.starts_line) {
        AppendUnquoted(&e.header, c.data, format_);
      } else {
        e.header.append(c.data);
      }
      if (e.header.size() > kMaxHeader) e.header.resize(kMaxHeader);
    }
    // Cleared only after the append above, so the header block includes its empty line.
    if (blank) in_header = false;
    prev_blank = blank;
    if (blank) prev_blank_offset = c.offset;
  }
  e.length = end - e.offset;
  *out = std::move(e);
  return true;
}

Result<std::string> MboxReader::ReadAt(const MboxEntry& entry) const {
  std::string raw(entry.length, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t r =
        ::pread(fd_, raw.data() + got, raw.size() - got, static_cast<off_t>(entry.offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail("failed in reading message {}: {}", entry.number, std::strerror(errno));
    // Next saw these bytes, so the file has become shorter since.
    if (r == 0) return Fail("message {} runs past the end of the file", entry.number);
    got += static_cast<std::size_t>(r);
  }
  // A hit in mid-line only costs the slower path, where UnquoteFrom checks each line start.
  // ">>From " contains the pattern too, so no quoted line is missed.
  if (raw.find(">From ") == std::string::npos) return raw;  // nothing quoted
  return UnquoteFrom(raw, format_);
}

}  // namespace korvid::importer

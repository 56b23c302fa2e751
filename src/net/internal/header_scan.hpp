// The server's look at a header section while it arrives (internal to src/net): line by line,
// from where the last look ended, until the blank line that ends it, past the field count or
// the byte cap, or to a folded line (which the parser would join silently). A section goes to
// the parser only once it is whole, so the caps hold however the bytes were split into reads.
// A chunked body's trailer is a header section too, and shares the caps with the request's
// header: its lines count on from the header's, and its bytes with the header's.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace brimoth::net::detail {

// How much of a header section has arrived, as far as its lines tell.
enum class HeaderScan { kMore, kWhole, kTooLarge, kFolded };

class HeaderScanner {
 public:
  // At most `max_bytes` up to and including the blank line, at most `max_fields` field lines
  // after the request line.
  HeaderScanner(std::size_t max_bytes, std::size_t max_fields)
      : max_bytes_(max_bytes), max_fields_(max_fields) {}

  // Forgets what was seen, for the next request's header.
  void Reset() { Restart(0, 0); }

  // Forgets what was seen of the section, for a further one that shares the caps with
  // `lines_before` lines and `bytes_before` bytes already counted.
  void Restart(std::size_t lines_before, std::size_t bytes_before) {
    scanned_ = line_start_ = end_ = 0;
    lines_ = lines_before;
    before_ = bytes_before;
  }

  // Looks at what has arrived: `data` starts with the section and extends what the last call
  // was given (since the last Reset or Restart). After kWhole, End() is the section's length.
  HeaderScan Scan(std::string_view data) {
    const char* d = data.data();
    const std::size_t size = data.size();
    while (scanned_ < size) {
      const void* nl = std::memchr(d + scanned_, '\n', size - scanned_);
      if (nl == nullptr) {
        scanned_ = size;
        break;
      }
      const std::size_t eol = static_cast<std::size_t>(static_cast<const char*>(nl) - d);
      const std::size_t len = eol - line_start_;
      if (len == 0 || (len == 1 && d[line_start_] == '\r')) {  // the blank line
        end_ = eol + 1;
        return before_ + end_ > max_bytes_ ? HeaderScan::kTooLarge : HeaderScan::kWhole;
      }
      if (lines_ > 0 && (d[line_start_] == ' ' || d[line_start_] == '\t')) {
        return HeaderScan::kFolded;
      }
      // The request line, then the fields.
      if (++lines_ > max_fields_ + 1) return HeaderScan::kTooLarge;
      line_start_ = scanned_ = eol + 1;
    }
    // Without its end, a section already this long can only be longer than the cap.
    return before_ + size >= max_bytes_ ? HeaderScan::kTooLarge : HeaderScan::kMore;
  }

  // The section's length, once Scan answered kWhole.
  std::size_t End() const { return end_; }
  // The lines counted so far, those before the section included.
  std::size_t Lines() const { return lines_; }

 private:
  std::size_t max_bytes_, max_fields_;
  // Offsets into the section: how far it was looked at, where the current line starts, where
  // it ends (once seen); the lines counted, and the bytes counted before the section.
  std::size_t scanned_ = 0, line_start_ = 0, end_ = 0, lines_ = 0, before_ = 0;
};

}  // namespace brimoth::net::detail

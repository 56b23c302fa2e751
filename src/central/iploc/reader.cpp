/*
 * Turns the bytes of a stream or descriptor into CSV records through a chain of sources. Buffered
 * adds lookahead over another source, GzipSource takes compressed bytes from a Buffered and gives
 * out the decompressed ones, and CSVReader cuts what its source yields into lines and then fields.
 * These three keep references to the source below them, so that source must outlive them. A Read
 * that gives 0 bytes means the end of the input to the layer above, and failures pass up as Error
 * results.
 */
#include "src/central/iploc/reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "src/base/text.hpp"

namespace brimoth::iploc::detail {

namespace {

std::size_t NewlineLength(std::string_view line) { return line.ends_with('\n') ? 1 : 0; }

Error GzipError(const z_stream& zs, int ret) {
  if (zs.msg != nullptr) return Error::New(std::string("gzip: ") + zs.msg);
  if (ret == Z_MEM_ERROR) return Error::New("gzip: out of memory");
  return Error::New("gzip: corrupt data");
}

const Error& ErrTruncated() {
  static const Error err = Error::New("gzip: unexpected end of file");
  return err;
}

}  // namespace

Result<std::size_t> StreamSource::Read(char* out, std::size_t n) {
  // A short read at the end of the stream sets eofbit and failbit but still delivers its bytes
  // through gcount. The next call then finds the stream not good and gives 0; only badbit counts
  // as a failure.
  if (!in_.good()) {
    if (in_.bad()) return Fail(Error::New("read error"));
    return 0;
  }
  in_.read(out, static_cast<std::streamsize>(n));
  if (in_.bad()) return Fail(Error::New("read error"));
  return static_cast<std::size_t>(in_.gcount());
}

FdSource::~FdSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FdSource::Read(char* out, std::size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the call before it moved any data is no failure of the file, so the
    // read is repeated.
    if (errno == EINTR) continue;
    return Fail(Error::New("read " + path_ + ": " + std::strerror(errno)));
  }
}

Buffered::Buffered(Source& src, std::size_t size) : src_(src), buf_(size) {}

// The view points into buf_, so it holds only until the next Peek or Read. A request larger than
// the buffer is cut to the buffer's size.
Result<std::string_view> Buffered::Peek(std::size_t n) {
  if (n > buf_.size()) n = buf_.size();
  // Moving the unread bytes to the front makes room for the refill. With a buffer of 8, begin_ 6
  // and end_ 8, Peek(4) moves 2 bytes down and can then read up to 6 more. Without the move only
  // the tail of the buffer would be free, and a full one would ask the source for 0 bytes and take
  // the answer for the end.
  if (begin_ > 0 && end_ - begin_ < n) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n && !eof_) {
    BRIMOTH_ASSIGN_OR_RETURN(std::size_t got, src_.Read(buf_.data() + end_, buf_.size() - end_));
    if (got == 0) eof_ = true;
    end_ += got;
  }
  return std::string_view(buf_.data() + begin_, std::min(n, end_ - begin_));
}

Result<std::size_t> Buffered::Read(char* out, std::size_t n) {
  if (begin_ == end_) {
    if (eof_) return 0;
    // Large reads skip the copy.
    if (n >= buf_.size()) return src_.Read(out, n);
    begin_ = end_ = 0;
    BRIMOTH_ASSIGN_OR_RETURN(std::size_t got, src_.Read(buf_.data(), buf_.size()));
    if (got == 0) {
      eof_ = true;
      return 0;
    }
    end_ = got;
  }
  // May give fewer than n bytes although more input follows: what is buffered is handed out first,
  // without topping it up.
  std::size_t take = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

// Lives on the heap and must not move: zlib's internal state points back at zs, and inflate writes
// into head through the pointer registered in Open.
struct GzipSource::State {
  explicit State(Buffered& source) : in(source), input(64 * 1024) {}
  ~State() {
    if (initialised) inflateEnd(&zs);
  }

  // Tops up the compressed input; false once it is exhausted.
  Result<bool> Refill() {
    // Input not yet consumed stays as it is; reading over it would lose compressed bytes.
    if (zs.avail_in > 0) return true;
    if (in_eof) return false;
    BRIMOTH_ASSIGN_OR_RETURN(std::size_t got, in.Read(input.data(), input.size()));
    if (got == 0) {
      in_eof = true;
      return false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(got);
    return true;
  }

  Buffered& in;
  std::vector<char> input;
  z_stream zs{};
  gz_header head{};
  // Set only after inflateInit2 succeeds, so the destructor ends only a stream that was really set
  // up.
  bool initialised = false;
  bool in_eof = false;
  bool member_done = false;
  std::string pending;  // output made while the header was read
  std::size_t pending_at = 0;
  std::optional<Error> pending_error;
};

GzipSource::GzipSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipSource::~GzipSource() = default;

Result<std::unique_ptr<GzipSource>> GzipSource::Open(Buffered& in) {
  auto st = std::make_unique<State>(in);
  // 16 + window bits: gzip framing only, with its CRC and length checked by zlib.
  int ret = inflateInit2(&st->zs, 16 + MAX_WBITS);
  if (ret != Z_OK) return Fail(GzipError(st->zs, ret));
  st->initialised = true;
  inflateGetHeader(&st->zs, &st->head);

  char out[4096];
  // zlib sets head.done once the header is complete. A header can span several refills, and input
  // that ends before that, an empty one included, is reported as truncated.
  while (st->head.done == 0) {
    BRIMOTH_ASSIGN_OR_RETURN(bool more, st->Refill());
    if (!more) return Fail(ErrTruncated());
    st->zs.next_out = reinterpret_cast<Bytef*>(out);
    st->zs.avail_out = sizeof out;
    ret = inflate(&st->zs, Z_NO_FLUSH);
    // One inflate call can run past the header into the data, so whatever it produced is kept for
    // the first Reads.
    st->pending.append(out, sizeof out - st->zs.avail_out);
    if (ret == Z_STREAM_END) {
      st->member_done = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      Error err = GzipError(st->zs, ret);
      if (st->head.done == 0) return Fail(err);
      st->pending_error = err;  // damage in the data: reported when it is reached
      break;
    }
  }
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(st)));
}

Result<std::size_t> GzipSource::Read(char* out, std::size_t n) {
  State& st = *state_;
  // Output kept from Open comes first and an error kept with it second, so the caller gets the
  // good bytes that precede the damage.
  if (st.pending_at < st.pending.size()) {
    std::size_t take = std::min(n, st.pending.size() - st.pending_at);
    std::memcpy(out, st.pending.data() + st.pending_at, take);
    st.pending_at += take;
    return take;
  }
  if (st.pending_error) return Fail(*st.pending_error);
  while (true) {
    if (st.member_done) {
      // Another member may follow; anything else after a member is damage.
      BRIMOTH_ASSIGN_OR_RETURN(bool more, st.Refill());
      if (!more) return 0;
      inflateReset(&st.zs);
      st.member_done = false;
    }
    BRIMOTH_ASSIGN_OR_RETURN(bool more, st.Refill());
    // Inflate runs even when no input is left, since zlib may still hold output that did not fit
    // into the caller's earlier buffer. Only when that yields nothing either, and the member has
    // not ended, is the input truncated.
    st.zs.next_out = reinterpret_cast<Bytef*>(out);
    st.zs.avail_out = static_cast<uInt>(n);
    int ret = inflate(&st.zs, Z_NO_FLUSH);
    std::size_t produced = n - st.zs.avail_out;
    if (ret == Z_STREAM_END) {
      st.member_done = true;
      // A member can end without output in this call, for example when only its trailer was left.
      // Returning 0 then would look like the end of the input, so the loop goes on to the next
      // member.
      if (produced > 0) return produced;
      continue;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Fail(GzipError(st.zs, ret));
    if (produced > 0) return produced;
    if (!more) return Fail(ErrTruncated());
    if (ret == Z_BUF_ERROR && st.zs.avail_in > 0) return Fail(GzipError(st.zs, ret));
    // Input taken without output yet (block headers, a trailer): go on.
  }
}

CSVReader::CSVReader(Source& src, std::size_t buffer_size) : src_(src), buf_(buffer_size) {}

// The view points into line_ and holds until the next call. The line is gathered there over as
// many buffer fills as it needs, and the line end is folded only afterwards, so a "\r\n" split
// between two fills is still recognised.
Result<std::string_view> CSVReader::ReadLine() {
  line_.clear();
  while (true) {
    if (begin_ == end_) {
      if (eof_) break;
      BRIMOTH_ASSIGN_OR_RETURN(std::size_t got, src_.Read(buf_.data(), buf_.size()));
      begin_ = 0;
      end_ = got;
      if (got == 0) {
        eof_ = true;
        break;
      }
    }
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - start + 1;
      line_.append(start, len);
      begin_ += len;
      break;
    }
    line_.append(start, end_ - begin_);
    begin_ = end_;
  }
  if (line_.empty()) return std::string_view(line_);
  ++physical_line_;
  if (line_.ends_with("\r\n")) {
    line_.erase(line_.size() - 2, 1);
  } else if (!line_.ends_with('\n') && line_.ends_with('\r')) {
    line_.pop_back();  // a carriage return that ends the input
  }
  return std::string_view(line_);
}

Error CSVReader::QuoteError(std::string_view what, std::size_t column) const {
  return Error::New("csv: physical line " + std::to_string(physical_line_) + ", column " +
                    std::to_string(column) + ": " + std::string(what));
}

// The fields lie end to end in record_, with the end of each in ends_. The line ab,"c""d" gives
// record_ abc"d and ends_ 2 and 5, so Field(1) is the three bytes from 2 on.
Result<bool> CSVReader::Next() {
  record_.clear();
  ends_.clear();
  std::string_view line;
  do {
    BRIMOTH_ASSIGN_OR_RETURN(line, ReadLine());
    if (line.empty()) return false;
  } while (line == "\n");

  // Counts bytes from 1. It works because rest is always a part of line_, never a copy.
  auto column = [&](std::string_view rest) {
    return static_cast<std::size_t>(rest.data() - line_.data()) + 1;
  };
  while (true) {
    std::size_t skip = 0;
    while (skip < line.size() && IsSpace(line[skip])) ++skip;
    line.remove_prefix(skip);

    // After a trailing comma the rest can be empty, and it still makes a field: "a," gives two,
    // the second empty.
    if (line.empty() || line.front() != '"') {
      std::size_t comma = line.find(',');
      std::string_view field = comma == std::string_view::npos
                                   ? line.substr(0, line.size() - NewlineLength(line))
                                   : line.substr(0, comma);
      if (std::size_t q = field.find('"'); q != std::string_view::npos) {
        return Fail(QuoteError("quote inside an unquoted field", column(field.substr(q))));
      }
      record_ += field;
      ends_.push_back(record_.size());
      if (comma == std::string_view::npos) return true;
      line.remove_prefix(comma + 1);
      continue;
    }

    line.remove_prefix(1);
    // Each turn takes the text up to the next quote, and what follows that quote decides. For
    // "a""b",c the first stop adds a and, for the doubled quote, one quote; the second adds b and
    // meets the comma, so the field is a"b.
    while (true) {
      std::size_t q = line.find('"');
      if (q != std::string_view::npos) {
        record_ += line.substr(0, q);
        line.remove_prefix(q + 1);
        if (line.starts_with('"')) {
          record_ += '"';
          line.remove_prefix(1);
        } else if (line.starts_with(',')) {
          line.remove_prefix(1);
          ends_.push_back(record_.size());
          break;
        } else if (line.size() == NewlineLength(line)) {
          ends_.push_back(record_.size());
          return true;
        } else {
          // The quote is already removed from line, hence the minus 1: in "a"b the column reported
          // is 3.
          return Fail(QuoteError("stray quote in a quoted field", column(line) - 1));
        }
      } else if (!line.empty()) {
        // The field goes on over the line end.
        record_ += line;
        BRIMOTH_ASSIGN_OR_RETURN(line, ReadLine());
      } else {
        return Fail(QuoteError("quoted field not closed", column(line)));
      }
    }
  }
}

}  // namespace brimoth::iploc::detail

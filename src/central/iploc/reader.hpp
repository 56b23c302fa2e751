// Byte sources and the CSV record reader under the location file parser.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.hpp"

namespace brimoth::iploc::detail {

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into out; 0 only at the end of the input.
  virtual Result<std::size_t> Read(char* out, std::size_t n) = 0;
};

class StreamSource : public Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  Result<std::size_t> Read(char* out, std::size_t n) override;

 private:
  std::istream& in_;
};

// Owns the descriptor and closes it.
class FdSource : public Source {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  Result<std::size_t> Read(char* out, std::size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// A buffer over a source that can look ahead without consuming.
class Buffered : public Source {
 public:
  explicit Buffered(Source& src, std::size_t size = 64 * 1024);
  // At least n bytes unless the input is shorter.
  Result<std::string_view> Peek(std::size_t n);
  Result<std::size_t> Read(char* out, std::size_t n) override;

 private:
  Source& src_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// gzip decompression of a whole input, members one after another.
class GzipSource : public Source {
 public:
  // Reads the first member's header at once, so that a bad header fails here and not on the
  // first Read.
  static Result<std::unique_ptr<GzipSource>> Open(Buffered& in);
  ~GzipSource() override;
  Result<std::size_t> Read(char* out, std::size_t n) override;

  struct State;

 private:
  explicit GzipSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Comma-separated records: records end at line ends ("\r\n" counts as "\n"), empty lines are
// skipped, fields may be double-quoted (a doubled quote inside stands for one, a line end
// belongs to the field), a quote anywhere else is an error, white space before each field is
// dropped, and records may differ in their number of fields.
class CSVReader {
 public:
  explicit CSVReader(Source& src, std::size_t buffer_size = 64 * 1024);

  // false at the end of the input.
  Result<bool> Next();
  std::size_t FieldCount() const { return ends_.size(); }
  std::string_view Field(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(record_).substr(begin, ends_[i] - begin);
  }

 private:
  // The next physical line with its "\n" (if any), "\r\n" folded to "\n"; "" at the end.
  Result<std::string_view> ReadLine();
  Error QuoteError(std::string_view what, std::size_t column) const;

  Source& src_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::string line_;
  std::size_t physical_line_ = 0;
  std::string record_;
  std::vector<std::size_t> ends_;
};

}  // namespace brimoth::iploc::detail

// The server's raw header scanner on arbitrary bytes, arriving in arbitrary pieces. The first
// bytes of an input choose the caps and where the reads end; the rest is what the client sent.
// However the bytes are split, the scanner's answer is the one it gives the whole at once (of a
// header both folded and too long, either refusal will do); and a header it calls whole ends
// with its blank line, within the byte cap and the field count.
#include <algorithm>
#include <cstring>
#include <vector>

#include "src/base/fuzz/check.hpp"
#include "src/net/internal/header_scan.hpp"

namespace {

using brimoth::fuzz::Check;
using brimoth::net::detail::HeaderScan;
using brimoth::net::detail::HeaderScanner;

struct Verdict {
  HeaderScan scan;
  std::size_t end;
};

// Scans `data` as it would arrive in reads ending at `cuts` (ascending, each within the data),
// then at its end; the first answer other than kMore is the verdict, as in the server.
Verdict ScanInPieces(HeaderScanner& s, std::string_view data,
                     const std::vector<std::size_t>& cuts) {
  s.Reset();
  for (std::size_t cut : cuts) {
    HeaderScan r = s.Scan(data.substr(0, cut));
    if (r != HeaderScan::kMore) return {r, s.End()};
  }
  HeaderScan r = s.Scan(data);
  return {r, s.End()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t max_bytes = 1 + ((std::size_t{data[0]} << 8 | data[1]) % 2048);
  const std::size_t max_fields = data[2] % 32;
  const std::size_t ncuts = data[3] % 8;
  data += 4;
  size -= 4;
  if (size < 2 * ncuts) return 0;
  const std::string_view sent = brimoth::fuzz::Text(data + 2 * ncuts, size - 2 * ncuts);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < ncuts; ++i) {
    const std::size_t at = std::size_t{data[2 * i]} << 8 | data[2 * i + 1];
    if (!sent.empty()) cuts.push_back(at % sent.size());
  }
  std::sort(cuts.begin(), cuts.end());

  HeaderScanner scanner(max_bytes, max_fields);
  const Verdict whole = ScanInPieces(scanner, sent, {});
  const Verdict pieces = ScanInPieces(scanner, sent, cuts);
  auto refused = [](HeaderScan s) {
    return s == HeaderScan::kTooLarge || s == HeaderScan::kFolded;
  };
  Check(refused(whole.scan) == refused(pieces.scan) &&
            (refused(whole.scan) || whole.scan == pieces.scan),
        "the answer depends on how the bytes were split");
  if (whole.scan == HeaderScan::kWhole) {
    Check(pieces.end == whole.end, "the header's end depends on how the bytes were split");
    const std::string_view header = sent.substr(0, whole.end);
    Check(header.size() <= max_bytes, "a whole header past the byte cap");
    Check(header.ends_with("\n\n") || header.ends_with("\n\r\n") || header == "\n" ||
              header == "\r\n",
          "a whole header that does not end with a blank line");
    const auto lines = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
    Check(lines <= max_fields + 2, "a whole header past the field count");
  }
  if (whole.scan == HeaderScan::kMore) {
    Check(sent.size() < max_bytes, "waiting for more past the byte cap");
  }
  return 0;
}

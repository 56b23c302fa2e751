/*
 * Turns a text file of address ranges into sorted lookup tables and answers which location an
 * address belongs to. Loading opens or wraps a byte source, unpacks gzip if the first bytes say
 * so, and feeds CSV records to a builder that validates them, shares equal locations and refuses
 * overlaps. Only then are the ranges copied into the parallel arrays of the finished database. A
 * lookup normalises the address, turns away reserved ones, and binary-searches the range ends for
 * its family. That search is correct only because the builder has sorted the ranges and proved
 * them disjoint.
 */
#include "src/central/iploc/iploc.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "src/base/text.hpp"
#include "src/central/iploc/reader.hpp"

namespace brimoth::iploc {

namespace {

// "<sentinel>: <detail>" keeping the sentinel (and a cause, if any) testable.
Error Format(const Error& sentinel, const std::string& detail,
             std::optional<Error> cause = std::nullopt) {
  // The sentinel and the cause both go into the cause list, so a caller can test for either one,
  // while the text reads "sentinel: detail: cause".
  std::string msg = sentinel.Message() + ": " + detail;
  std::vector<Error> causes{sentinel};
  if (cause) {
    msg += ": " + cause->Message();
    causes.push_back(*cause);
  }
  return Error::WithCauses(std::move(msg), std::move(causes));
}

// The number counts records from the CSV reader, not physical lines: a quoted field containing a
// line break still belongs to one record.
std::string Line(std::size_t record) { return "line " + std::to_string(record); }

// A function-local static is initialised once, even with concurrent callers, so not-found results
// can point at it without allocating.
const Location& NoLocation() {
  static const Location empty;
  return empty;
}

// The address as it is looked up: without a zone, an IPv4-mapped one as its IPv4 address.
// Builds a fresh value rather than copying the zone, so a lookup never allocates.
IPAddr Plain(const IPAddr& a) {
  if (a.Is4In6()) return a.Unmap();
  if (a.Is6()) return IPAddr::From16(a.As16());
  return a;  // IPv4 and the zero value have no zone
}

// The high half goes first because U128 compares hi before lo, which makes its ordering the
// numeric order of the addresses.
DB::U128 ToU128(const IPAddr& ip) {
  auto [hi, lo] = ip.V6Halves();
  return {hi, lo};
}

// The network is stored already masked, so a match is just (address & mask) == net.
struct Reserved {
  bool v4;
  DB::U128 net, mask;  // IPv4 in the low 32 bits of lo
};

std::vector<Reserved> BuildReserved() {
  static constexpr std::string_view kPrefixes[] = {
      "0.0.0.0/8",          "100.64.0.0/10",   "192.0.0.0/24",   "192.0.2.0/24",
      "198.18.0.0/15",      "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
      "255.255.255.255/32", "100::/64",        "2001:db8::/32",
  };
  std::vector<Reserved> out;
  for (std::string_view text : kPrefixes) {
    // Dereferenced without a check, so each literal in the list has to be a valid prefix.
    IPPrefix p = *ParsePrefix(text);
    Reserved r{};
    r.v4 = p.Addr().Is4();
    if (r.v4) {
      std::uint32_t mask = p.Bits() == 0 ? 0 : ~std::uint32_t{0} << (32 - p.Bits());
      r.mask.lo = mask;
      r.net.lo = p.Addr().V4Uint() & mask;
    } else {
      int bits = p.Bits();
      // The prefix is split across two 64-bit halves, and the conditions keep either shift from
      // reaching 64. A /32 gives hi 0xFFFFFFFF00000000 and lo 0; a /64 gives hi all ones and lo 0.
      r.mask.hi = bits == 0 ? 0 : bits >= 64 ? ~0ull : ~0ull << (64 - bits);
      r.mask.lo = bits <= 64 ? 0 : bits == 128 ? ~0ull : ~0ull << (128 - bits);
      DB::U128 a = ToU128(p.Addr());
      r.net = {a.hi & r.mask.hi, a.lo & r.mask.lo};
    }
    out.push_back(r);
  }
  return out;
}

const std::vector<Reserved>& ReservedTable() {
  static const std::vector<Reserved> table = BuildReserved();
  return table;
}

}  // namespace

std::string Location::String() const {
  if (!City.empty() && !Country.empty()) return City + ", " + Country;
  return City.empty() ? Country : City;
}

bool IsReservedOrPrivate(const IPAddr& addr) {
  // A zone says which link, not which address, so it changes nothing here.
  const IPAddr ip = Plain(addr);
  if (!ip.IsValid()) return true;
  // The address class's own predicates come first; the table adds the special ranges listed in
  // BuildReserved.
  if (ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() ||
      ip.IsMulticast() || ip.IsUnspecified()) {
    return true;
  }
  if (ip.Is4()) {
    std::uint64_t v = ip.V4Uint();
    for (const Reserved& r : ReservedTable()) {
      if (r.v4 && (v & r.mask.lo) == r.net.lo) return true;
    }
    return false;
  }
  DB::U128 v = ToU128(ip);
  for (const Reserved& r : ReservedTable()) {
    if (!r.v4 && (v.hi & r.mask.hi) == r.net.hi && (v.lo & r.mask.lo) == r.net.lo) return true;
  }
  return false;
}

Result<LookupResult> DB::Lookup(const Context& ctx, std::string_view address) const {
  // Checked before parsing, so a finished context wins over a malformed address.
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  auto ip = ParseIP(TrimSpace(address));
  // The message quotes the text as passed in, including blanks that were trimmed for parsing.
  if (!ip) return Fail(Format(ErrInvalidIP, QuoteText(address), ip.error()));
  return LookupAddr(ctx, *ip);
}

Result<LookupResult> DB::LookupAddr(const Context& ctx, const IPAddr& addr) const {
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  const LookupResult none{&NoLocation(), false};
  const IPAddr ip = Plain(addr);
  // This runs before the search, so a range in the file that covers a private or reserved address
  // still yields no location for it.
  if (IsReservedOrPrivate(ip)) return none;
  if (ip.Is4()) {
    std::uint32_t v = ip.V4Uint();
    auto it = std::lower_bound(v4_end_.begin(), v4_end_.end(), v);
    if (it == v4_end_.end()) return none;
    std::size_t i = static_cast<std::size_t>(it - v4_end_.begin());
    if (v4_start_[i] > v) return none;
    return LookupResult{&locations_[v4_loc_[i]], true};
  }
  U128 v = ToU128(ip);
  auto it = std::lower_bound(v6_end_.begin(), v6_end_.end(), v);
  if (it == v6_end_.end()) return none;
  std::size_t i = static_cast<std::size_t>(it - v6_end_.begin());
  if (v6_start_[i] > v) return none;
  return LookupResult{&locations_[v6_loc_[i]], true};
}

Result<LookupResult> NoopLocator::Lookup(const Context& ctx, std::string_view) const {
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  return LookupResult{&NoLocation(), false};
}

Result<LookupResult> NoopLocator::LookupAddr(const Context& ctx, const IPAddr&) const {
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  return LookupResult{&NoLocation(), false};
}

// Collects ranges while the file is read, then sorts, checks and packs them into a DB.
class Builder {
 public:
  // Finish moves the locations out, so a Builder serves one Parse. The buffered reader is declared
  // before the gzip source that reads from it, and therefore is destroyed after it.
  Result<DB> Parse(detail::Source& src) {
    detail::Buffered in(src);
    auto peeked = in.Peek(2);
    // A failure to read even the first bytes is the first record's failure.
    if (!peeked) return Fail(Format(ErrInvalidFormat, Line(1), peeked.error()));
    std::string_view head = *peeked;
    std::unique_ptr<detail::GzipSource> gz;
    detail::Source* text = &in;
    // Both magic bytes must be present; an empty or one-byte input goes on as plain text.
    if (head.size() == 2 && head[0] == '\x1f' && head[1] == '\x8b') {
      auto opened = detail::GzipSource::Open(in);
      if (!opened) return Fail(Format(ErrInvalidFormat, "gzip reader", opened.error()));
      gz = std::move(*opened);
      text = gz.get();
    }

    detail::CSVReader csv(*text);
    for (std::size_t record = 1;; ++record) {
      auto more = csv.Next();
      if (!more) return Fail(Format(ErrInvalidFormat, Line(record), more.error()));
      if (!*more) break;
      BRIMOTH_RETURN_IF_ERROR(Record(csv, record));
    }
    // Reached when the input held only blanks, comments or a header.
    if (v4_.empty() && v6_.empty()) return Fail(ErrNoRecords);
    return Finish();
  }

 private:
  // Both ends are inclusive, and loc is an index into locations_.
  template <class T>
  struct Range {
    T start, end;
    std::uint32_t loc;
  };

  Status Record(const detail::CSVReader& csv, std::size_t record) {
    std::string_view first = TrimSpace(csv.Field(0));
    if (first.empty() || first.front() == '#') return Ok();
    auto start = ParseIP(first);
    if (!start) {
      // Only record 1 gets this leniency, and a leading comment uses it up: a header after "# c"
      // is record 2 and fails.
      if (record == 1) return Ok();  // a header
      return Fail(Format(ErrInvalidFormat, Line(record) + ": invalid start ip " + QuoteText(first),
                         start.error()));
    }
    const std::size_t n = csv.FieldCount();
    if (n < 4) {
      return Fail(
          Format(ErrInvalidFormat, Line(record) + ": too few columns (" + std::to_string(n) + ")"));
    }
    std::string_view last = TrimSpace(csv.Field(1));
    auto end = ParseIP(last);
    if (!end) {
      return Fail(Format(ErrInvalidFormat, Line(record) + ": invalid end ip " + QuoteText(last),
                         end.error()));
    }
    IPAddr s = start->Unmap(), e = end->Unmap();
    if (s.Is4() != e.Is4()) {
      return Fail(Format(ErrInvalidFormat, Line(record) + ": IP version mismatch (start=" +
                                               s.String() + ", end=" + e.String() + ")"));
    }
    bool greater = s.Is4() ? s.V4Uint() > e.V4Uint() : ToU128(s) > ToU128(e);
    if (greater) {
      return Fail(Format(ErrInvalidFormat, Line(record) + ": start IP (" + s.String() +
                                               ") greater than end IP (" + e.String() + ")"));
    }

    std::string_view country, city;
    if (n == 4) {
      country = csv.Field(3);
    } else if (n == 5) {
      // With five columns the third may be a country code or something else.
      // "AU,Queensland,Brisbane" gives country AU, while "X,Australia,Brisbane" gives Australia,
      // because X is not two bytes long.
      country = TrimSpace(csv.Field(2)).size() == 2 ? csv.Field(2) : csv.Field(3);
      city = csv.Field(4);
    } else {
      country = csv.Field(3);
      city = csv.Field(5);
    }
    std::uint32_t loc = Intern(TrimSpace(country), TrimSpace(city));
    if (s.Is4()) {
      v4_.push_back({s.V4Uint(), e.V4Uint(), loc});
    } else {
      v6_.push_back({ToU128(s), ToU128(e), loc});
    }
    return Ok();
  }

  std::uint32_t Intern(std::string_view country, std::string_view city) {
    // Length-prefixed: with a plain separator, a field holding that separator byte could make
    // two different pairs one key and give a range another range's location.
    key_.assign(std::to_string(country.size()));
    key_.push_back(':');
    key_.append(country);
    key_.append(city);
    // The candidate index is the current size, and a location is appended only when the key was
    // new, which keeps map and vector in step. Australia with Brisbane has the key
    // "9:AustraliaBrisbane".
    auto [it, inserted] = index_.try_emplace(key_, static_cast<std::uint32_t>(locations_.size()));
    if (inserted) locations_.push_back(Location{std::string(country), std::string(city)});
    return it->second;
  }

  template <class T>
  static Status SortAndCheck(std::vector<Range<T>>& ranges, std::string_view family) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range<T>& a, const Range<T>& b) { return a.start < b.start; });
    // Comparing neighbours is enough, because each range has start <= end and the list is sorted
    // by start. The test is >= since ends are inclusive: sharing a single address counts as
    // overlap. The reported indexes are positions after sorting, not record numbers.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
      if (ranges[i].end >= ranges[i + 1].start) {
        return Fail(Format(ErrInvalidFormat, "overlapping " + std::string(family) +
                                                 " ranges at index " + std::to_string(i) + " and " +
                                                 std::to_string(i + 1)));
      }
    }
    return Ok();
  }

  // Both families must pass the check before anything is packed. Index i in the start, end and loc
  // arrays then describes one range, so the three pushes belong together.
  Result<DB> Finish() {
    BRIMOTH_RETURN_IF_ERROR(SortAndCheck(v4_, "ipv4"));
    BRIMOTH_RETURN_IF_ERROR(SortAndCheck(v6_, "ipv6"));
    DB db;
    for (const auto& r : v4_) {
      db.v4_start_.push_back(r.start);
      db.v4_end_.push_back(r.end);
      db.v4_loc_.push_back(r.loc);
    }
    for (const auto& r : v6_) {
      db.v6_start_.push_back(r.start);
      db.v6_end_.push_back(r.end);
      db.v6_loc_.push_back(r.loc);
    }
    db.locations_ = std::move(locations_);
    return db;
  }

  std::vector<Range<std::uint32_t>> v4_;
  std::vector<Range<DB::U128>> v6_;
  std::vector<Location> locations_;
  std::unordered_map<std::string, std::uint32_t> index_;
  // Scratch buffer kept between Intern calls so that its capacity is reused.
  std::string key_;
};

Result<DB> ParseReader(std::istream& in) {
  detail::StreamSource src(in);
  return Builder().Parse(src);
}

Result<DB> LoadFile(const std::string& path) {
  if (TrimSpace(path).empty()) return Fail(ErrPathEmpty);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return Fail(Format(ErrFileNotFound, path));
    if (err == EACCES || err == EPERM) return Fail(Format(ErrFilePermission, path));
    return Fail(
        Format(ErrReadFailed, path, Error::New("open " + path + ": " + std::strerror(err))));
  }
  detail::FdSource src(fd, path);  // closes the file whatever the outcome
  return Builder().Parse(src);
}

}  // namespace brimoth::iploc

// Where an address comes from: country and city from an operator-supplied file of address
// ranges (CSV, plain or gzip). The tables are built once and only read afterwards, so lookups
// take no lock; a lookup is one binary search and allocates nothing.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"

namespace brimoth::iploc {

inline const Error ErrPathEmpty = Error::New("iploc: database file path is empty");
inline const Error ErrFileNotFound = Error::New("iploc: database file not found");
inline const Error ErrFilePermission = Error::New("iploc: database file permission denied");
inline const Error ErrReadFailed = Error::New("iploc: failed to read database file");
inline const Error ErrInvalidFormat = Error::New("iploc: invalid database format");
inline const Error ErrNoRecords = Error::New("iploc: database contains no records");
inline const Error ErrInvalidIP = Error::New("iploc: invalid ip address");

// Either part may be empty.
struct Location {
  std::string Country;  // JSON "country"
  std::string City;     // JSON "city"

  // "City, Country", or whichever of the two is set, or "".
  std::string String() const;
  bool operator==(const Location&) const = default;
};

// A lookup's answer. `location` is never null: it points at the database's own record, or at a
// shared empty Location when nothing was found, and stays valid as long as the Locator does.
struct LookupResult {
  const Location* location;
  bool found;
};

class Locator {
 public:
  virtual ~Locator() = default;
  // The context's error when it is done; ErrInvalidIP (wrapped) for a text that is no address.
  virtual Result<LookupResult> Lookup(const Context& ctx, std::string_view address) const = 0;
  virtual Result<LookupResult> LookupAddr(const Context& ctx, const IPAddr& addr) const = 0;
};

// Addresses that can have no public location: private, loopback, link-local, multicast,
// unspecified, the zero value, and the reserved and documentation ranges. IPv4-mapped
// addresses count as their IPv4 address.
bool IsReservedOrPrivate(const IPAddr& addr);

class DB : public Locator {
 public:
  Result<LookupResult> Lookup(const Context& ctx, std::string_view address) const override;
  Result<LookupResult> LookupAddr(const Context& ctx, const IPAddr& addr) const override;

  std::size_t IPv4Count() const { return v4_start_.size(); }
  std::size_t IPv6Count() const { return v6_start_.size(); }

  struct U128 {
    std::uint64_t hi = 0, lo = 0;
    auto operator<=>(const U128&) const = default;
  };

 private:
  friend class Builder;
  DB() = default;

  // Sorted by start, not overlapping; the arrays are split so that the search runs over a
  // dense array of ends.
  std::vector<std::uint32_t> v4_start_, v4_end_, v4_loc_;
  std::vector<U128> v6_start_, v6_end_;
  std::vector<std::uint32_t> v6_loc_;
  std::vector<Location> locations_;  // each distinct (country, city) once
};

// A missing database holds no ranges.
inline std::size_t IPv4Count(const DB* db) { return db == nullptr ? 0 : db->IPv4Count(); }
inline std::size_t IPv6Count(const DB* db) { return db == nullptr ? 0 : db->IPv6Count(); }

// Reads the file at `path` (used as given; only a blank path is refused).
Result<DB> LoadFile(const std::string& path);
// Reads a location file; gzip when it starts with 0x1f 0x8b.
Result<DB> ParseReader(std::istream& in);

// Finds nothing, ever, and never parses the address.
class NoopLocator : public Locator {
 public:
  Result<LookupResult> Lookup(const Context& ctx, std::string_view address) const override;
  Result<LookupResult> LookupAddr(const Context& ctx, const IPAddr& addr) const override;
};

inline NoopLocator NewNoop() { return NoopLocator(); }

}  // namespace brimoth::iploc

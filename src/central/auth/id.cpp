#include "src/central/auth/id.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"

namespace brimoth::auth {

std::string NewID(std::string_view prefix, Time t) {
  std::array<std::uint8_t, 16> raw{};
  // Times before 1970 or after the 48-bit range wrap; only their order is lost.
  const auto ms = static_cast<std::uint64_t>(UnixMillis(t));
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  crypto::RandomBytes(std::span(raw).subspan(6));
  std::string out(prefix);
  out += enc::Crockford32(raw);
  return out;
}

}  // namespace brimoth::auth

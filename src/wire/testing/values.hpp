// Short builders for wire tests: hex input and terse CBOR values.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/wire/cbor.hpp"

namespace brimoth::wire::testing {

// Hex with optional blanks.
inline Bytes H(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  auto b = enc::DecodeHex(compact);
  EXPECT_TRUE(b.has_value()) << "bad hex in test: " << hex;
  return b.value_or(Bytes{});
}

inline Value U(std::uint64_t n) { return Value::Unsigned(n); }
inline Value I(std::int64_t n) { return Value::Int(n); }
inline Value T(std::string s) { return Value::Text(std::move(s)); }
inline Value B(Bytes b) { return Value::ByteString(std::move(b)); }
inline Value Bn(std::size_t n, std::uint8_t fill = 0xAB) { return B(Bytes(n, fill)); }
inline Value L(std::initializer_list<Value> items) { return Value::List(Array(items)); }
inline Value M(std::initializer_list<std::pair<std::string, Value>> members) {
  Map m;
  for (const auto& [k, v] : members) m.Set(k, v);
  return Value::MapOf(std::move(m));
}

// The canonical bytes of a value that the test knows to be encodable.
inline Bytes Cbor(const Value& v) {
  auto b = EncodeCBOR(v, 0);
  EXPECT_THAT(b, IsOk());
  return b.value_or(Bytes{});
}

inline std::string HexOf(BytesView b) { return enc::Hex(b); }

}  // namespace brimoth::wire::testing

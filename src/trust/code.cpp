#include "src/trust/code.hpp"

#include <array>
#include <cstdlib>

namespace brimoth::trust {

namespace {

constexpr std::size_t kCodeCount = std::size(kAllCodes);

const std::array<Error, kCodeCount>& AllErrors() {
  static const std::array<Error, kCodeCount> errors = [] {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Error, kCodeCount>{Error::Record(kAllCodes[I])...};
    }(std::make_index_sequence<kCodeCount>{});
  }();
  return errors;
}

}  // namespace

const Error& Err(Code code) {
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    if (kAllCodes[i] == code) return AllErrors()[i];
  }
  // Codes are only ever the constants above; anything else is a programming error.
  std::abort();
}

std::optional<Code> CodeOf(const Error& err) {
  if (const Code* code = err.As<Code>()) return *code;
  return std::nullopt;
}

}  // namespace brimoth::trust

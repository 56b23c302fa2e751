// The operator's language and the Korean and English message catalogs built into the
// executable. Catalog texts are printf-style formats; a key has the same placeholders, in the
// same order, in both languages.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/embed.hpp"
#include "src/base/error.hpp"

namespace brimoth::i18n {

inline constexpr std::string_view kKorean = "ko";
inline constexpr std::string_view kEnglish = "en";

inline const Error ErrUnsupportedLanguage = Error::New("unsupported language");

// True for exactly "ko" and "en" (case matters).
bool ValidSetting(std::string_view language);

// The first candidate whose lower-cased text, cut before any of "_-.@", is "ko" or "en";
// otherwise "en". So ko_KR.UTF-8 picks ko, while C.UTF-8 or an empty text lets the next decide.
std::string_view Select(std::string_view first, std::string_view second, std::string_view third);

// A loaded catalog: read-only after loading and cheap to copy, so threads may share it. A
// default-constructed catalog is empty, which makes every caller fall back to its own text.
class Catalog {
 public:
  Catalog() = default;

  // The text of `key`, or nullopt. The view lives as long as any copy of this catalog.
  std::optional<std::string_view> Lookup(std::string_view key) const;

  std::size_t Size() const { return data_ ? data_->order.size() : 0; }
  // Keys in the order of the file.
  std::vector<std::string_view> Keys() const;

  // Decodes a flat JSON object of strings. Duplicate names, nesting and non-string values are
  // refused: each would silently hide a text.
  static Result<Catalog> Parse(std::string_view json);

 private:
  struct Data {
    std::map<std::string, std::string, std::less<>> texts;
    std::vector<const std::string*> order;  // keys of `texts`, in file order
  };
  std::shared_ptr<const Data> data_;
};

// The catalog "locales/<language>.json" of the embedded files.
Result<Catalog> Load(std::string_view language);

// The embedded catalog files (generated at build time).
std::span<const EmbeddedFile> EmbeddedLocales();

// Fills the placeholders of a catalog text (%s, %d, %v, %w) with `args` in order; "%%" is one
// "%". Catalog texts are data, so they never reach a printf-style function; a placeholder
// without an argument shows as "%!s(MISSING)", and any other "%" sequence is copied.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace brimoth::i18n

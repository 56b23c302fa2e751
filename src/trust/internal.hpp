// Pieces shared by the entry parser and the chain; not for use outside the trust engine (tests
// excepted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/crypto.hpp"
#include "src/base/error.hpp"
#include "src/trust/entry.hpp"

namespace brimoth::trust::internal {

// ---- Reading JSON text that the canonicaliser has already accepted ------------------------
// These readers assume well-formed JSON (duplicates, bad numbers and bad escapes were refused
// before), so they only locate tokens; they still never read past the end of the text.

inline constexpr std::size_t kNpos = std::string_view::npos;

// End (one past) of the value starting at `pos`; kNpos when the text ends early.
std::size_t SkipValue(std::string_view text, std::size_t pos);

// Calls `f(name, value)` for every member of the object `text` (white space allowed), where
// `name` is the member name as written between its quotes and `value` the raw value text.
// Returns false if `text` is not an object or `f` returns false.
template <class F>
bool ForEachMember(std::string_view text, F&& f);

// The decoded value of a JSON string literal (quotes included in `literal`).
bool DecodeString(std::string_view literal, std::string& out);
// Writes `value` as the canonical string form (quotes included).
void QuoteCanonical(std::string_view value, std::string& out);

// A canonical integer token.
bool ParseInt(std::string_view token, std::int64_t& out);

// The exact time form to Unix seconds.
std::optional<std::int64_t> ParseExactTime(std::string_view text);

// Unix seconds as a Time, clamped to the range Time can hold.
Time ClampedTime(std::int64_t unix_seconds);

// The framing prefix of trust-entry signatures.
inline constexpr std::string_view kEntryFraming = "brimoth-sig-v1\ntrust-entry\n";
// Room left in front of the signed bytes for the key and the signature, so that the signature
// cache can hash (key, signature, signed bytes) as one contiguous buffer.
inline constexpr std::size_t kSignedHeadroom = 32 + 64;

struct ParsedEntry {
  Entry entry;
  Body body;
  // kSignedHeadroom bytes of room, then the exact bytes the signature covers.
  std::string signed_buffer;
  // The general canonical text of the whole entry (filled when asked for).
  std::string canonical;
  crypto::Digest hash{};

  std::string_view SignedBytes() const {
    return std::string_view(signed_buffer).substr(kSignedHeadroom);
  }
  std::string_view SigningText() const { return SignedBytes().substr(kEntryFraming.size()); }
};

struct ParseOptions {
  bool fields = false;     // fill Body::Fields
  bool canonical = false;  // fill canonical and hash
};

Result<ParsedEntry> ParseEntry(std::string_view raw, ParseOptions options);

// Body of `kind` from canonical body text.
Result<Body> ParseBodyText(std::string_view kind, std::string_view body_text, bool fields);

// The general canonical text of an entry from its signing canonical text (which lacks the
// top-level "sig") and the "sig" string literal as written in the raw text. The signing mode
// differs from the general mode only in leaving that member out, so putting it back in its
// sorted place gives the general form without canonicalising the entry a second time.
std::string CanonicalWithSig(std::string_view signing_text, std::string_view sig_literal);
// The same with the position of the first member that sorts after "sig" already known (kNpos:
// none does).
std::string CanonicalWithSig(std::string_view signing_text, std::string_view sig_literal,
                             std::size_t insert_at);

// Whether a member name, as written in canonical text, sorts after "sig". Comparing the written
// bytes orders like UTF-16 does here: the characters that get escaped all lie below 's', 'i' and
// 'g', as does the backslash that begins their escape, and every non-ASCII lead byte lies above.
inline bool SortsAfterSig(std::string_view written_name) {
  return written_name > std::string_view("sig");
}

// SHA-256 without looking the algorithm up again on every call.
crypto::Digest Sha256(std::string_view data);

// The raw value text of the top-level member `name` of a valid JSON object text, or empty.
std::string_view FindMember(std::string_view object, std::string_view name);

// ---- Implementation of the template ------------------------------------------------------

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class F>
bool ForEachMember(std::string_view text, F&& f) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_ws = [&] {
    while (i < n && IsJSONSpace(text[i])) ++i;
  };
  skip_ws();
  if (i >= n || text[i] != '{') return false;
  ++i;
  skip_ws();
  if (i < n && text[i] == '}') return true;
  for (;;) {
    skip_ws();
    if (i >= n || text[i] != '"') return false;
    std::size_t name_end = SkipValue(text, i);
    if (name_end == kNpos) return false;
    std::string_view name = text.substr(i + 1, name_end - i - 2);
    i = name_end;
    skip_ws();
    if (i >= n || text[i] != ':') return false;
    ++i;
    skip_ws();
    std::size_t value_end = SkipValue(text, i);
    if (value_end == kNpos) return false;
    if (!f(name, text.substr(i, value_end - i))) return false;
    i = value_end;
    skip_ws();
    if (i >= n) return false;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    return text[i] == '}';
  }
}

}  // namespace brimoth::trust::internal

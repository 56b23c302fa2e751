// Pieces shared by the entry parser and the chain; not for use outside the trust engine (tests
// excepted).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/crypto.hpp"
#include "src/base/error.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/signature_cache.hpp"

namespace brimoth::trust::internal {

// ---- Reading JSON text that the canonicaliser has already accepted ------------------------
// These readers assume JSON that the canonicaliser has accepted (duplicates, bad numbers and bad
// escapes were refused before), so they only locate tokens; they still never read past the end
// of the text.

inline constexpr std::size_t kNpos = std::string_view::npos;

// End (one past) of the value starting at `pos`; kNpos when the text ends early.
std::size_t SkipValue(std::string_view text, std::size_t pos);

// Calls `f(name, value)` for every member of the object `text` (white space allowed), where
// `name` is the member name as written between its quotes (see MemberName) and `value` the raw
// value text.
// Returns false if `text` is not an object or `f` returns false.
template <class F>
bool ForEachMember(std::string_view text, F&& f);

// The decoded value of a JSON string literal (quotes included in `literal`).
inline bool DecodeString(std::string_view literal, std::string& out) {
  return jcs::DecodeStringLiteral(literal, out);
}

// A member name as ForEachMember gives it (the text between its quotes), decoded when it holds
// an escape; `scratch` keeps the decoded text.
inline std::string_view MemberName(std::string_view written, std::string& scratch) {
  if (written.find('\\') == std::string_view::npos) return written;
  // The quotes around the name are part of the text the name was taken from.
  if (!DecodeString(std::string_view(written.data() - 1, written.size() + 2), scratch)) return {};
  return scratch;
}

// An integer token (the signing mode admits no other numbers).
bool ParseInt(std::string_view token, std::int64_t& out);

// The exact time form to Unix seconds.
std::optional<std::int64_t> ParseExactTime(std::string_view text);

// The framing prefix of trust-entry signatures.
inline constexpr std::string_view kEntryFraming = "brimoth-sig-v1\ntrust-entry\n";

// The eight kinds, so that the rules switch on a number rather than compare texts again.
enum class KindID {
  kGenesis,
  kAddDevice,
  kRevokeDevice,
  kAddNode,
  kSetNode,
  kRemoveNode,
  kSetApprover,
  kRotateRecovery,
  kUnknown,
};
KindID KindOf(std::string_view kind);

struct ParsedEntry {
  Entry entry;  // without Body: body_text has it
  Body body;
  KindID kind = KindID::kUnknown;
  std::string_view raw;        // the text parsed; the caller keeps it alive
  std::string_view body_text;  // the body object as written in `raw`
  // The entry's hash: SHA-256 of its canonical form (when asked for).
  crypto::Digest hash{};
  // The bytes the signature covers: the framing, then the signing form. Empty when a
  // remembered hash made canonicalising unnecessary; SignedBytes() then computes them.
  std::string signed_bytes;
  // A signature check made ahead of the rules (a replay on several threads), with the key it
  // was made with: the rules take its verdict only when they pick that same key.
  struct Check {
    std::array<std::uint8_t, 32> key{};
    bool ok = false;
  };
  std::optional<Check> checked;

  std::string_view SignedBytes();
};

struct ParseOptions {
  bool hash = false;  // fill ParsedEntry::hash
};

// Parses an entry. The text is first canonicalised in the signing mode (which refuses anything
// that is not a strict JSON object of integers and a string "sig"), then its members are read
// from the text as given. With a cache, the canonical hash of a text seen before is taken from
// it, and the canonicaliser does not run again.
Result<ParsedEntry> ParseEntry(std::string_view raw, ParseOptions options,
                               SignatureCache* cache = nullptr);

// Body of `kind` from the body object's text. With `fields` the text must be canonical, since
// the key records in Fields are written out reduced from it.
Result<Body> ParseBodyText(std::string_view kind, std::string_view body_text, bool fields);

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

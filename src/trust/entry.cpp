/*
 * Reads the JSON text of a trust entry into typed fields and refuses text that does not fit.
 * ParseEntry does the main work: the jcs signing check runs on the raw text, then a scan picks out
 * slices of the members, then types are checked, and only then are strings and numbers decoded.
 * ParseBodyText does the same for the body, steered by a table for each entry kind. Parse and Hash
 * are thin wrappers over ParseEntry, while ParseBody re-reads the body of an Entry already held.
 * Timestamps and public keys have their own strict checks, which ParseEntry does not run.
 */
#include "src/trust/entry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "src/base/crypto.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/internal/canonical_json.hpp"

namespace brimoth::trust {

namespace internal {

namespace {

// One past the closing quote of the string whose content starts at `p`; null if none. Most of an
// entry's bytes lie inside strings (keys, ids, the signature), so they are skipped sixteen bytes
// at a time where the processor allows.
const char* StringEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A block is loaded only while 16 bytes remain, so the load never reads past `end`; the byte
  // loop below handles the tail.
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bit i of the mask is set when byte i is a quote or a backslash. For a block starting `ab"`,
    // the lowest set bit is 2, so `p` moves by 2 and lands on the quote. The zero case must be
    // handled first, because __builtin_ctz(0) is undefined.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    if (*p == '"') return p + 1;
    // A backslash as the last byte has nothing to escape, so the string cannot be closed.
    if (end - p < 2) return nullptr;
    p += 2;  // the backslash and the character it escapes
  }
#endif
  while (p < end) {
    char c = *p++;
    if (c == '"') return p;
    if (c == '\\') {
      if (p == end) return nullptr;
      ++p;
    }
  }
  return nullptr;
}

}  // namespace

// Returns the offset just past the value that starts at `pos`, or kNpos when it is cut short.
// `pos` must be on the value's first character: leading whitespace gives kNpos. This only finds
// the extent and does not validate: both bracket kinds share one depth counter, and literals are
// not checked.
std::size_t SkipValue(std::string_view t, std::size_t pos) {
  const std::size_t n = t.size();
  if (pos >= n) return kNpos;
  const char* const begin = t.data();
  const char* const end = begin + n;
  const char* p = begin + pos;
  char c = *p;
  if (c == '"') {
    const char* after = StringEnd(p + 1, end);
    return after == nullptr ? kNpos : static_cast<std::size_t>(after - begin);
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    // The scan starts on the opening bracket itself, so depth is 1 before any closer is met and
    // cannot underflow. Strings are skipped whole, so brackets inside them do not count:
    // `{"a":[1,"}"]}` goes 1, 2, 1, 0.
    while (p < end) {
      c = *p++;
      if (c == '"') {
        p = StringEnd(p, end);
        if (p == nullptr) return kNpos;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return static_cast<std::size_t>(p - begin);
      }
    }
    return kNpos;
  }
  std::size_t i = pos;
  while (i < n && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsJSONSpace(t[i])) ++i;
  // No progress means there was no value here, as in `,` or `}`. For `12,` read from 0 the result
  // is 2.
  return i == pos ? kNpos : i;
}

bool ParseInt(std::string_view token, std::int64_t& out) {
  if (token.empty()) return false;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  // The whole token must be consumed, so `1.5` and `1e3` fail where from_chars stops early. A
  // value outside the int64 range fails through `ec`.
  return ec == std::errc() && ptr == token.data() + token.size();
}

// Accepts exactly the 20-character form `2024-02-29T12:00:00Z` and returns seconds since
// 1970-01-01 UTC, negative for earlier dates. Fractions, offsets and lower-case letters are
// refused, so an instant has a single spelling.
std::optional<std::int64_t> ParseExactTime(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      // Checking each digit by hand rules out the signs and spaces that a general number parser
      // might let through.
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(0, 4, year) || !num(5, 2, month) || !num(8, 2, day) || !num(11, 2, hour) ||
      !num(14, 2, minute) || !num(17, 2, second)) {
    return std::nullopt;
  }
  // A second of 60 is refused, so leap seconds cannot be written. The month check must come before
  // `month - 1` is used as an index below.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > dim) return std::nullopt;
  // Days from the civil date (proleptic Gregorian calendar).
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last. January of year 0 gives y = -1; subtracting 399 first makes the division round
  // down to era -1 instead of 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // March becomes 0 and February 11. For 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy =
  // 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0 days.
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

// The shapes a member may be required to have, told apart from the raw JSON slice before anything
// is decoded.
enum class JType { kString, kStringOrNull, kObject, kBool, kNumber };

// An empty slice stands for a member that was not found, so a missing member fails every type.
// Strings, objects and numbers are judged by their first character alone, which is enough to
// choose a decoder; ParseInt later refuses numbers that are not whole.
bool HasType(std::string_view v, JType t) {
  if (v.empty()) return false;
  switch (t) {
    case JType::kString:
      return v.front() == '"';
    case JType::kStringOrNull:
      return v.front() == '"' || v == "null";
    case JType::kObject:
      return v.front() == '{';
    case JType::kBool:
      return v == "true" || v == "false";
    case JType::kNumber:
      return v.front() == '-' || (v.front() >= '0' && v.front() <= '9');
  }
  return false;
}

// Expects a value that passed the kStringOrNull check. On failure `out` is left holding a string,
// so the caller must drop the result, as the callers here do by refusing the whole entry.
bool DecodeOptional(std::string_view v, std::optional<std::string>& out) {
  if (v == "null") {
    out.reset();
    return true;
  }
  out.emplace();
  return DecodeString(v, *out);
}

// Reads the five string members `names` of a key record into `out`, and, when `reduced` is
// given, the record's JSON with only those members.
bool ParseRecord(std::string_view text, const std::array<std::string_view, 5>& names,
                 const std::array<std::string*, 5>& out, std::string* reduced) {
  std::array<std::string_view, 5> values{};
  std::string scratch;
  // Members with other names are passed over here, and so are left out of `reduced`.
  if (!ForEachMember(text, [&](std::string_view written, std::string_view value) {
        const std::string_view name = MemberName(written, scratch);
        for (std::size_t k = 0; k < names.size(); ++k) {
          if (name == names[k]) {
            values[k] = value;
            break;
          }
        }
        return true;
      })) {
    return false;
  }
  // All five members are required and must be strings. This check also has to precede the sort
  // below, which needs every slice to point into `text`.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!HasType(values[k], JType::kString) || !DecodeString(values[k], *out[k])) return false;
  }
  if (reduced != nullptr) {
    // The members are written in the object's (sorted) order, so the result stays canonical.
    std::array<std::size_t, 5> order{0, 1, 2, 3, 4};
    // The slices all lie in the same text, so comparing their addresses gives their order in it.
    // For a canonical node record that is ed25519, hostname, id, machine_hash, x25519, making
    // `order` {1, 3, 0, 4, 2}.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return values[a].data() < values[b].data(); });
    reduced->assign("{");
    for (std::size_t idx = 0; idx < order.size(); ++idx) {
      std::size_t k = order[idx];
      if (idx > 0) reduced->push_back(',');
      // The value is copied as its raw slice, quotes and escapes included, so it needs no
      // re-encoding.
      reduced->append("\"").append(names[k]).append("\":").append(values[k]);
    }
    reduced->push_back('}');
  }
  return true;
}

constexpr std::array<std::string_view, 5> kDeviceRecNames = {"id", "ed25519", "name", "platform",
                                                             "added_at"};
constexpr std::array<std::string_view, 5> kNodeRecNames = {"id", "ed25519", "x25519", "hostname",
                                                           "machine_hash"};

// The pointers must stay in step with kDeviceRecNames. All five are strings, so a swapped pair
// would compile and silently fill the wrong fields; the same holds for ParseNodeRec.
bool ParseDeviceRec(std::string_view text, DeviceRec& rec, std::string* reduced) {
  return ParseRecord(text, kDeviceRecNames,
                     {&rec.ID, &rec.Ed25519, &rec.Name, &rec.Platform, &rec.AddedAt}, reduced);
}

bool ParseNodeRec(std::string_view text, NodeRec& rec, std::string* reduced) {
  return ParseRecord(text, kNodeRecNames,
                     {&rec.ID, &rec.Ed25519, &rec.X25519, &rec.Hostname, &rec.MachineHash},
                     reduced);
}

// One expected body member. `optional` excuses only its absence: a member that is present must
// still have the right type.
struct Want {
  std::string_view name;
  JType type;
  bool optional;
};

// The members expected for one entry kind. `wants` has room for four; only the first `count` are
// real, and the rest must not be read.
struct KindTable {
  std::string_view kind;
  std::array<Want, 4> wants;
  std::size_t count;
};

// A member's position here is its index in `values` in ParseBodyText, which reads values[0],
// values[1] and so on by number. Reordering a row means changing the matching branch there.
constexpr KindTable kKindTables[] = {
    {kKindGenesis,
     {{{"root_device", JType::kObject, false}, {"recovery_pub", JType::kString, false}}},
     2},
    {kKindAddDevice,
     {{{"device", JType::kObject, false},
       {"via", JType::kString, false},
       {"cooldown_until", JType::kStringOrNull, false}}},
     3},
    {kKindRevokeDevice,
     {{{"device_id", JType::kString, false}, {"reason", JType::kString, false}}},
     2},
    {kKindAddNode,
     {{{"node", JType::kObject, false},
       {"replaces", JType::kStringOrNull, false},
       {"default_user", JType::kString, false},
       {"key_expires_at", JType::kStringOrNull, false}}},
     4},
    {kKindSetNode,
     {{{"node_id", JType::kString, false},
       {"default_user", JType::kString, true},
       {"key_expires_at", JType::kStringOrNull, true}}},
     3},
    {kKindRemoveNode, {{{"node_id", JType::kString, false}}}, 1},
    {kKindSetApprover,
     {{{"node_id", JType::kString, false}, {"approver", JType::kBool, false}}},
     2},
    {kKindRotateRecovery, {{{"recovery_pub", JType::kString, false}}}, 1},
};

}  // namespace

// Collects the raw slices of the wanted members, checks presence and types against the table, then
// decodes them by kind. With `fields` set, every member's raw JSON is also kept in `Fields`. An
// unknown kind succeeds with no typed field filled, so callers must not take success as proof of a
// known kind.
Result<Body> ParseBodyText(std::string_view kind, std::string_view text, bool fields) {
  Body b;
  const KindTable* table = nullptr;
  for (const KindTable& t : kKindTables) {
    if (t.kind == kind) {
      table = &t;
      break;
    }
  }
  std::array<std::string_view, 4> values{};
  std::string scratch;
  bool ok = ForEachMember(text, [&](std::string_view written, std::string_view value) {
    const std::string_view name = MemberName(written, scratch);
    if (fields) b.Fields.emplace(std::string(name), std::string(value));
    if (table != nullptr) {
      for (std::size_t k = 0; k < table->count; ++k) {
        if (name == table->wants[k].name) {
          values[k] = value;
          break;
        }
      }
    }
    return true;
  });
  if (!ok) return Refuse(kJSON);
  if (table == nullptr) return b;  // unknown kind: validation refuses it

  for (std::size_t k = 0; k < table->count; ++k) {
    const Want& w = table->wants[k];
    // A missing required member falls through to HasType, which refuses the empty slice.
    if (values[k].empty() && w.optional) continue;
    if (!HasType(values[k], w.type)) return Refuse(kJSON);
  }

  auto str = [&](std::size_t k, std::string& out) { return DecodeString(values[k], out); };
  // Points at the stored text of the record, which ParseRecord overwrites with a version holding
  // just the five known members. Without `fields` it is null and that step is skipped.
  auto reduced = [&](std::string_view name) -> std::string* {
    return fields ? &b.Fields[std::string(name)] : nullptr;
  };
  bool good = true;
  if (kind == kKindGenesis) {
    good = ParseDeviceRec(values[0], b.Root, reduced("root_device")) && str(1, b.RecoveryPub);
  } else if (kind == kKindAddDevice) {
    good = ParseDeviceRec(values[0], b.Device, reduced("device")) && str(1, b.Via) &&
           DecodeOptional(values[2], b.CooldownUntil);
  } else if (kind == kKindRevokeDevice) {
    good = str(0, b.DeviceID) && str(1, b.Reason);
  } else if (kind == kKindAddNode) {
    good = ParseNodeRec(values[0], b.Node, reduced("node")) &&
           DecodeOptional(values[1], b.Replaces) && str(2, b.DefaultUser) &&
           DecodeOptional(values[3], b.KeyExpiresAt);
  } else if (kind == kKindSetNode) {
    good = str(0, b.NodeID);
    // The flags separate "not mentioned" from "set to null": a `key_expires_at` of null gives
    // HasKeyExpiresAt true with KeyExpiresAt empty, while leaving it out gives false.
    b.HasDefaultUser = !values[1].empty();
    b.HasKeyExpiresAt = !values[2].empty();
    if (good && b.HasDefaultUser) good = str(1, b.DefaultUser);
    if (good && b.HasKeyExpiresAt) good = DecodeOptional(values[2], b.KeyExpiresAt);
  } else if (kind == kKindRemoveNode) {
    good = str(0, b.NodeID);
  } else if (kind == kKindSetApprover) {
    good = str(0, b.NodeID);
    // The type check has already limited this to `true` or `false`, so anything but `true` means
    // false.
    b.Approver = values[1] == "true";
  } else if (kind == kKindRotateRecovery) {
    good = str(0, b.RecoveryPub);
  }
  if (!good) return Refuse(kJSON);
  return b;
}

// Unlisted text maps to kUnknown and is not an error, matching ParseBodyText. A new kind needs a
// row here, a row in kKindTables and a decoding branch.
KindID KindOf(std::string_view kind) {
  static constexpr std::pair<std::string_view, KindID> kKinds[] = {
      {kKindGenesis, KindID::kGenesis},           {kKindAddDevice, KindID::kAddDevice},
      {kKindRevokeDevice, KindID::kRevokeDevice}, {kKindAddNode, KindID::kAddNode},
      {kKindSetNode, KindID::kSetNode},           {kKindRemoveNode, KindID::kRemoveNode},
      {kKindSetApprover, KindID::kSetApprover},   {kKindRotateRecovery, KindID::kRotateRecovery},
  };
  for (const auto& [text, id] : kKinds) {
    if (kind == text) return id;
  }
  return KindID::kUnknown;
}

// Builds the bytes on first use and keeps them. ParseEntry fills them itself unless the hash came
// from the cache, in which case this is where the work is done, if it is needed at all.
std::string_view ParsedEntry::SignedBytes() {
  if (signed_bytes.empty()) {
    // The text was accepted before, so this cannot fail; an empty result fails verification.
    signed_bytes.assign(kEntryFraming);
    if (!jcs::AppendSigningObject(signed_bytes, raw)) signed_bytes.clear();
  }
  return signed_bytes;
}

// The cache is consulted only when a hash is asked for. A hit skips the jcs passes, since that
// text was accepted before, but the members are still read and checked in full.
Result<ParsedEntry> ParseEntry(std::string_view raw, ParseOptions options, SignatureCache* cache) {
  ParsedEntry p;
  p.raw = raw;
  crypto::Digest text_digest{};
  bool known = false;
  if (options.hash && cache != nullptr) {
    // The key is the digest of the text as given, not of its canonical form, so two spellings of
    // one entry take two cache slots holding the same hash.
    text_digest = crypto::Sha256(raw);
    if (auto hash = cache->EntryHash(text_digest)) {
      p.hash = *hash;
      known = true;
    }
  }
  if (!known) {
    // The signing mode's checks come first: a text it refuses is no entry at all.
    p.signed_bytes.reserve(kEntryFraming.size() + raw.size());
    p.signed_bytes.assign(kEntryFraming);
    if (!jcs::AppendSigningObject(p.signed_bytes, raw)) return Refuse(kJSON);
    if (options.hash) {
      auto canonical = jcs::Canonicalize(raw);
      if (!canonical) return Refuse(kJSON);
      // Hashing the canonical form makes the result independent of whitespace, member order and
      // escapes in `raw`.
      p.hash = crypto::Sha256(*canonical);
    }
  }

  // The members are read from the text as given: the canonicaliser has accepted it, so it is
  // well formed, free of duplicate names and its numbers are integers; names and strings may
  // still be spelt with escapes, which the readers decode.
  std::string_view v, ws, seq, prev, ts, kind, body, signer, sig;
  std::string scratch;
  bool ok = ForEachMember(raw, [&](std::string_view written, std::string_view value) {
    const std::string_view name = MemberName(written, scratch);
    // Switching on the length first leaves at most three comparisons per member. Unknown names are
    // ignored here, so a new member needs a case under its own length.
    switch (name.size()) {
      case 1:
        if (name == "v") v = value;
        break;
      case 2:
        if (name == "ws")
          ws = value;
        else if (name == "ts")
          ts = value;
        break;
      case 3:
        if (name == "seq")
          seq = value;
        else if (name == "sig")
          sig = value;
        break;
      case 4:
        if (name == "prev")
          prev = value;
        else if (name == "kind")
          kind = value;
        else if (name == "body")
          body = value;
        break;
      case 6:
        if (name == "signer") signer = value;
        break;
      default:
        break;
    }
    return true;
  });
  // This one test covers both missing members and wrong types, as slices not found are still
  // empty.
  if (!ok || !HasType(v, JType::kNumber) || !HasType(ws, JType::kString) ||
      !HasType(seq, JType::kNumber) || !HasType(prev, JType::kStringOrNull) ||
      !HasType(ts, JType::kString) || !HasType(kind, JType::kString) ||
      !HasType(body, JType::kObject) || !HasType(signer, JType::kObject) ||
      !HasType(sig, JType::kString)) {
    return Refuse(kJSON);
  }

  std::string_view signer_type, signer_id;
  if (!ForEachMember(signer,
                     [&](std::string_view written, std::string_view value) {
                       const std::string_view name = MemberName(written, scratch);
                       if (name == "type")
                         signer_type = value;
                       else if (name == "id")
                         signer_id = value;
                       return true;
                     }) ||
      !HasType(signer_type, JType::kString) || !HasType(signer_id, JType::kString)) {
    return Refuse(kJSON);
  }

  Entry& e = p.entry;
  // Numbers with a fraction or outside int64 are refused here. `ts` is only decoded as text; its
  // format is checked by ParseTime.
  if (!ParseInt(v, e.V) || !ParseInt(seq, e.Seq) || !DecodeString(ws, e.WS) ||
      !DecodeOptional(prev, e.Prev) || !DecodeString(ts, e.TS) || !DecodeString(kind, e.Kind) ||
      !DecodeString(signer_type, e.Signer.Type) || !DecodeString(signer_id, e.Signer.ID) ||
      !DecodeString(sig, e.Sig)) {
    return Refuse(kJSON);
  }
  p.body_text = body;
  p.kind = KindOf(e.Kind);

  // `Fields` is left empty on this path; ParseBody is the way to get it.
  BRIMOTH_ASSIGN_OR_RETURN(p.body, ParseBodyText(e.Kind, body, false));
  // Only a text that parsed whole is remembered, so that junk cannot crowd out entries.
  if (options.hash && cache != nullptr && !known) cache->RememberEntryHash(text_digest, p.hash);
  return p;
}

}  // namespace internal

Result<Entry> Parse(std::string_view raw) {
  BRIMOTH_ASSIGN_OR_RETURN(auto parsed, internal::ParseEntry(raw, {}));
  // Callers get the body in its canonical form, however the text spelt it.
  auto body = jcs::Canonicalize(parsed.body_text);
  if (!body) return Refuse(kJSON);
  parsed.entry.Body = std::move(*body);
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the entry would be copied.
  return std::move(parsed.entry);
}

Result<Body> ParseBody(const Entry& entry) {
  // An Entry may have been filled by hand; only canonical text is read.
  auto canonical = jcs::Canonicalize(entry.Body);
  if (!canonical) return Refuse(kJSON);
  // `canonical` dies on return, which is fine because the Body receives its own copies of the
  // strings.
  return internal::ParseBodyText(entry.Kind, *canonical, true);
}

// The text must parse as a whole entry, body included, so malformed input gives kJSON and not a
// hash.
Result<std::string> Hash(std::string_view raw) {
  BRIMOTH_ASSIGN_OR_RETURN(auto parsed, internal::ParseEntry(raw, {.hash = true}));
  return sig::Encode(parsed.hash);
}

Result<Instant> ParseTime(std::string_view text) {
  auto secs = internal::ParseExactTime(text);
  if (!secs) return Refuse(kTime);
  return Instant(std::chrono::seconds(*secs));
}

// Beyond parsing, this demands a canonical encoding and a point outside the small-order group.
// Every refusal is kID, whatever the cause.
Status ChainPublicKey(std::string_view public_key) {
  auto key = sig::ParsePublicKey(public_key);
  if (!key) return Refuse(kID);
  std::array<std::uint8_t, 32> k = *key;
  // The key is little-endian and its top bit holds the sign of x. Clearing it in this copy leaves
  // y alone, so each row of the table below covers both signs.
  k[31] &= 0x7F;
  // Canonical: y below 2^255 - 19.
  bool all_ff =
      std::all_of(k.begin() + 1, k.begin() + 31, [](std::uint8_t b) { return b == 0xFF; });
  // The prime is the bytes ED, FF thirty times, then 7F. A first byte of ED or more is therefore y
  // >= p, while EC is p - 1, which passes here and is caught by the last table row.
  if (k[31] == 0x7F && all_ff && k[0] >= 0xED) return Refuse(kID);
  // Small order: y = 0, y = 1, the two points of order 8, and y = p - 1.
  static constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrder = {{
      {0x00},
      {0x01},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  }};
  for (const auto& bad : kSmallOrder) {
    if (k == bad) return Refuse(kID);
  }
  return Ok();
}

}  // namespace brimoth::trust

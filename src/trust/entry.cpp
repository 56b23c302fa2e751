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
#include "src/trust/internal.hpp"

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
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    if (*p == '"') return p + 1;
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex4(std::string_view s, std::size_t pos, std::uint32_t& out) {
  if (pos + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int v = HexValue(s[pos + k]);
    if (v < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

void AppendUTF8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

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
  return i == pos ? kNpos : i;
}

bool DecodeString(std::string_view lit, std::string& out) {
  out.clear();
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  std::string_view s = lit.substr(1, lit.size() - 2);
  if (s.find('\\') == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!ReadHex4(s, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' ||
              !ReadHex4(s, i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        AppendUTF8(cp, out);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void QuoteCanonical(std::string_view value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool ParseInt(std::string_view token, std::int64_t& out) {
  if (token.empty()) return false;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && ptr == token.data() + token.size();
}

std::optional<std::int64_t> ParseExactTime(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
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
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > dim) return std::nullopt;
  // Days from the civil date (proleptic Gregorian calendar).
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

Time ClampedTime(std::int64_t unix_seconds) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr std::int64_t kMin = duration_cast<seconds>(Time::duration::min()).count() + 1;
  constexpr std::int64_t kMax = duration_cast<seconds>(Time::duration::max()).count() - 1;
  return FromUnixSeconds(std::clamp(unix_seconds, kMin, kMax));
}

std::size_t SigInsertPosition(std::string_view signing_text) {
  std::size_t insert_at = kNpos;
  ForEachMember(signing_text, [&](std::string_view name, std::string_view) {
    if (SortsAfterSig(name)) {
      insert_at = static_cast<std::size_t>(name.data() - signing_text.data()) - 1;
      return false;
    }
    return true;
  });
  return insert_at;
}

std::string CanonicalWithSig(std::string_view signing_text, std::string_view sig_literal) {
  return CanonicalWithSig(signing_text, sig_literal, SigInsertPosition(signing_text));
}

std::string CanonicalWithSig(std::string_view signing_text, std::string_view sig_literal,
                             std::size_t insert_at) {
  std::string out;
  out.reserve(signing_text.size() + sig_literal.size() + 8);
  auto append_member = [&] {
    out.append("\"sig\":");
    if (sig_literal.find('\\') == std::string_view::npos) {
      // Without escapes the literal is already canonical: JSON forbids raw control characters,
      // and every other character is written as itself.
      out.append(sig_literal);
    } else {
      std::string decoded;
      DecodeString(sig_literal, decoded);
      QuoteCanonical(decoded, out);
    }
  };
  if (insert_at != kNpos) {
    out.append(signing_text.substr(0, insert_at));
    append_member();
    out.push_back(',');
    out.append(signing_text.substr(insert_at));
  } else if (signing_text == "{}") {
    out.push_back('{');
    append_member();
    out.push_back('}');
  } else {
    out.append(signing_text.substr(0, signing_text.size() - 1));
    out.push_back(',');
    append_member();
    out.push_back('}');
  }
  return out;
}

std::string_view FindMember(std::string_view object, std::string_view name) {
  std::string_view found;
  std::string decoded;
  ForEachMember(object, [&](std::string_view n, std::string_view value) {
    bool match;
    if (n.find('\\') == std::string_view::npos) {
      match = n == name;
    } else {
      std::string lit;
      lit.reserve(n.size() + 2);
      lit.push_back('"');
      lit.append(n);
      lit.push_back('"');
      match = DecodeString(lit, decoded) && decoded == name;
    }
    if (match) {
      found = value;
      return false;
    }
    return true;
  });
  return found;
}

namespace {

enum class JType { kString, kStringOrNull, kObject, kBool, kNumber };

bool HasType(std::string_view v, JType t) {
  if (v.empty()) return false;
  switch (t) {
    case JType::kString: return v.front() == '"';
    case JType::kStringOrNull: return v.front() == '"' || v == "null";
    case JType::kObject: return v.front() == '{';
    case JType::kBool: return v == "true" || v == "false";
    case JType::kNumber: return v.front() == '-' || (v.front() >= '0' && v.front() <= '9');
  }
  return false;
}

bool DecodeOptional(std::string_view v, std::optional<std::string>& out) {
  if (v == "null") {
    out.reset();
    return true;
  }
  out.emplace();
  return DecodeString(v, *out);
}

// The name of a member as decoded text; canonical names need decoding only when escaped.
std::string MemberName(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  std::string lit = "\"" + std::string(written) + "\"";
  std::string out;
  DecodeString(lit, out);
  return out;
}

// Reads the five string members `names` of a key record into `out`, and, when `reduced` is
// given, the record's JSON with only those members.
bool ParseRecord(std::string_view text, const std::array<std::string_view, 5>& names,
                 const std::array<std::string*, 5>& out, std::string* reduced) {
  std::array<std::string_view, 5> values{};
  if (!ForEachMember(text, [&](std::string_view name, std::string_view value) {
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
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!HasType(values[k], JType::kString) || !DecodeString(values[k], *out[k])) return false;
  }
  if (reduced != nullptr) {
    // The members are written in the object's (sorted) order, so the result stays canonical.
    std::array<std::size_t, 5> order{0, 1, 2, 3, 4};
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return values[a].data() < values[b].data(); });
    reduced->assign("{");
    for (std::size_t idx = 0; idx < order.size(); ++idx) {
      std::size_t k = order[idx];
      if (idx > 0) reduced->push_back(',');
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

bool ParseDeviceRec(std::string_view text, DeviceRec& rec, std::string* reduced) {
  return ParseRecord(text, kDeviceRecNames,
                     {&rec.ID, &rec.Ed25519, &rec.Name, &rec.Platform, &rec.AddedAt}, reduced);
}

bool ParseNodeRec(std::string_view text, NodeRec& rec, std::string* reduced) {
  return ParseRecord(text, kNodeRecNames,
                     {&rec.ID, &rec.Ed25519, &rec.X25519, &rec.Hostname, &rec.MachineHash},
                     reduced);
}

struct Want {
  std::string_view name;
  JType type;
  bool optional;
};

struct KindTable {
  std::string_view kind;
  std::array<Want, 4> wants;
  std::size_t count;
};

constexpr KindTable kKindTables[] = {
    {kKindGenesis, {{{"root_device", JType::kObject, false}, {"recovery_pub", JType::kString, false}}}, 2},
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
  bool ok = ForEachMember(text, [&](std::string_view name, std::string_view value) {
    if (fields) b.Fields.emplace(MemberName(name), std::string(value));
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
    if (values[k].empty() && w.optional) continue;
    if (!HasType(values[k], w.type)) return Refuse(kJSON);
  }

  auto str = [&](std::size_t k, std::string& out) { return DecodeString(values[k], out); };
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
    b.HasDefaultUser = !values[1].empty();
    b.HasKeyExpiresAt = !values[2].empty();
    if (good && b.HasDefaultUser) good = str(1, b.DefaultUser);
    if (good && b.HasKeyExpiresAt) good = DecodeOptional(values[2], b.KeyExpiresAt);
  } else if (kind == kKindRemoveNode) {
    good = str(0, b.NodeID);
  } else if (kind == kKindSetApprover) {
    good = str(0, b.NodeID);
    b.Approver = values[1] == "true";
  } else if (kind == kKindRotateRecovery) {
    good = str(0, b.RecoveryPub);
  }
  if (!good) return Refuse(kJSON);
  return b;
}

Result<ParsedEntry> ParseEntry(std::string_view raw, ParseOptions options) {
  auto signing = jcs::SigningObject(raw);
  if (!signing) return Refuse(kJSON);

  ParsedEntry p;
  p.signed_buffer.reserve(kSignedHeadroom + kEntryFraming.size() + signing->size());
  p.signed_buffer.append(kSignedHeadroom, '\0');
  p.signed_buffer.append(kEntryFraming);
  p.signed_buffer.append(*signing);
  const std::string_view text = p.SigningText();

  std::string_view v, ws, seq, prev, ts, kind, body, signer;
  std::size_t sig_at = kNpos;  // where the general form puts "sig" back
  bool ok = ForEachMember(text, [&](std::string_view name, std::string_view value) {
    if (sig_at == kNpos && SortsAfterSig(name)) {
      sig_at = static_cast<std::size_t>(name.data() - text.data()) - 1;
    }
    switch (name.size()) {
      case 1:
        if (name == "v") v = value;
        break;
      case 2:
        if (name == "ws") ws = value;
        else if (name == "ts") ts = value;
        break;
      case 3:
        if (name == "seq") seq = value;
        break;
      case 4:
        if (name == "prev") prev = value;
        else if (name == "kind") kind = value;
        else if (name == "body") body = value;
        break;
      case 6:
        if (name == "signer") signer = value;
        break;
      default:
        break;
    }
    return true;
  });
  if (!ok || !HasType(v, JType::kNumber) || !HasType(ws, JType::kString) ||
      !HasType(seq, JType::kNumber) || !HasType(prev, JType::kStringOrNull) ||
      !HasType(ts, JType::kString) || !HasType(kind, JType::kString) ||
      !HasType(body, JType::kObject) || !HasType(signer, JType::kObject)) {
    return Refuse(kJSON);
  }
  // The signing form has left "sig" out, so it is read from the raw text, where the
  // canonicaliser has already made sure that a top-level "sig" is a string.
  std::string_view sig = FindMember(raw, "sig");
  if (!HasType(sig, JType::kString)) return Refuse(kJSON);

  std::string_view signer_type, signer_id;
  if (!ForEachMember(signer, [&](std::string_view name, std::string_view value) {
        if (name == "type") signer_type = value;
        else if (name == "id") signer_id = value;
        return true;
      }) ||
      !HasType(signer_type, JType::kString) || !HasType(signer_id, JType::kString)) {
    return Refuse(kJSON);
  }

  Entry& e = p.entry;
  if (!ParseInt(v, e.V) || !ParseInt(seq, e.Seq) || !DecodeString(ws, e.WS) ||
      !DecodeOptional(prev, e.Prev) || !DecodeString(ts, e.TS) || !DecodeString(kind, e.Kind) ||
      !DecodeString(signer_type, e.Signer.Type) || !DecodeString(signer_id, e.Signer.ID) ||
      !DecodeString(sig, e.Sig)) {
    return Refuse(kJSON);
  }
  e.Body.assign(body);

  BRIMOTH_ASSIGN_OR_RETURN(p.body, ParseBodyText(e.Kind, e.Body, options.fields));

  if (options.canonical) {
    p.canonical = CanonicalWithSig(text, sig, sig_at);
    p.hash = Sha256(p.canonical);
  }
  return p;
}

}  // namespace internal

Result<Entry> Parse(std::string_view raw) {
  BRIMOTH_ASSIGN_OR_RETURN(auto parsed, internal::ParseEntry(raw, {}));
  return std::move(parsed.entry);
}

Result<Body> ParseBody(const Entry& entry) {
  // An Entry may have been filled by hand; only canonical text is read.
  auto canonical = jcs::Canonicalize(entry.Body);
  if (!canonical) return Refuse(kJSON);
  return internal::ParseBodyText(entry.Kind, *canonical, true);
}

Result<std::string> Hash(std::string_view raw) {
  BRIMOTH_ASSIGN_OR_RETURN(auto parsed, internal::ParseEntry(raw, {.canonical = true}));
  return sig::Encode(parsed.hash);
}

Result<Time> ParseTime(std::string_view text) {
  auto secs = internal::ParseExactTime(text);
  if (!secs) return Refuse(kTime);
  return internal::ClampedTime(*secs);
}

Status ChainPublicKey(std::string_view public_key) {
  auto key = sig::ParsePublicKey(public_key);
  if (!key) return Refuse(kID);
  std::array<std::uint8_t, 32> k = *key;
  k[31] &= 0x7F;
  // Canonical: y below 2^255 - 19.
  bool all_ff = std::all_of(k.begin() + 1, k.begin() + 31, [](std::uint8_t b) { return b == 0xFF; });
  if (k[31] == 0x7F && all_ff && k[0] >= 0xED) return Refuse(kID);
  // Small order: y = 0, y = 1, the two points of order 8, and y = p - 1.
  static constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrder = {{
      {0x00},
      {0x01},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  }};
  for (const auto& bad : kSmallOrder) {
    if (k == bad) return Refuse(kID);
  }
  return Ok();
}

}  // namespace brimoth::trust

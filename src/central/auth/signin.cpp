#include "src/central/auth/signin.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"

namespace brimoth::auth {

const boost::json::value* FindMemberFold(const boost::json::object& o, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const boost::json::value* found = nullptr;
  for (const auto& m : o) {
    std::string_view k(m.key());
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      found = &m.value();
    }
  }
  return found;
}

std::string NewOpaqueSecret() {
  std::array<std::uint8_t, 32> raw;
  crypto::RandomBytes(raw);
  return enc::Base64URL(raw);
}

std::string CodeChallenge(const secret::Secret& verifier) {
  return enc::Base64URL(crypto::Sha256(verifier.Reveal()));
}

namespace {

// RFC 3986 character classes.
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Unreserved(char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool SubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every byte of `s` is `allowed(c)` or part of a well-formed percent escape.
template <class Pred>
bool Chars(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !HexDigit(s[i + 1]) || !HexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}
bool PChar(char c) { return Unreserved(c) || SubDelim(c) || c == ':' || c == '@'; }
bool PathChar(char c) { return PChar(c) || c == '/'; }
bool QueryChar(char c) { return PChar(c) || c == '/' || c == '?'; }

// A URI reference split into its five components; an absent component is nullopt, which
// resolution tells apart from an empty one.
struct Reference {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

bool ValidAuthority(std::string_view a) {
  if (a.find('@') != std::string_view::npos) return false;  // user information, refused here
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!(HexDigit(c) || c == ':' || c == '.' || Unreserved(c) || SubDelim(c))) return false;
    }
  } else {
    const std::size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (!Chars(host, [](char c) { return Unreserved(c) || SubDelim(c); })) return false;
  }
  for (char c : port) {
    if (!Digit(c)) return false;
  }
  return true;
}

// RFC 3986 section 4.1 URI-reference, strictly: no blanks, controls or other bytes outside the
// grammar, escapes well formed.
std::optional<Reference> ParseReference(std::string_view s) {
  Reference r;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = s.substr(hash + 1);
    if (!Chars(*r.fragment, QueryChar)) return std::nullopt;
    s = s.substr(0, hash);
  }
  if (const std::size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    if (!Chars(*r.query, QueryChar)) return std::nullopt;
    s = s.substr(0, q);
  }
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    // Before any "/", a colon ends a scheme; a relative path may not have one in its first
    // segment.
    std::string_view scheme = s.substr(0, colon);
    if (scheme.empty() || !Alpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!(Alpha(c) || Digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    r.scheme = scheme;
    s = s.substr(colon + 1);
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    const std::size_t slash = s.find('/');
    r.authority = s.substr(0, slash);
    if (!ValidAuthority(*r.authority)) return std::nullopt;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  if (!Chars(s, PathChar)) return std::nullopt;
  r.path = s;
  return r;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> SafeNext(std::string_view origin, std::string_view next) {
  if (next.empty()) return std::string(origin) + "/";
  // Browsers read a backslash as a slash and may act on a bare line break; the strict parser
  // below refuses both anyway, but say so where the rule is.
  if (next.find_first_of("\\\r\n") != std::string_view::npos) return std::nullopt;
  auto ref = ParseReference(next);
  if (!ref) return std::nullopt;
  if (next.starts_with("//")) return std::nullopt;

  // Resolution against origin + "/" (RFC 3986 section 5.2.2): a reference with a scheme or an
  // authority keeps its own, every other one takes the origin's.
  std::string_view scheme, authority;
  std::string path;
  std::optional<std::string_view> query = ref->query;
  if (ref->scheme) {
    if (!ref->authority) return std::nullopt;  // such as "https:evil": no host at all
    scheme = *ref->scheme;
    authority = *ref->authority;
    path = RemoveDotSegments(ref->path);
  } else {
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    scheme = origin.substr(0, sep);
    authority = origin.substr(sep + 3);
    if (ref->path.empty()) {
      path = "/";
    } else if (ref->path.starts_with('/')) {
      path = RemoveDotSegments(ref->path);
    } else {
      path = RemoveDotSegments("/" + std::string(ref->path));
    }
  }
  std::string out;
  out.append(scheme).append("://").append(authority);
  if (out != origin) return std::nullopt;
  out.append(path);
  if (query) out.append("?").append(*query);
  if (ref->fragment) out.append("#").append(*ref->fragment);
  return out;
}

bool StartBuckets::Allow(std::string_view address, Time now) {
  auto found = index_.find(address);
  List::iterator it;
  if (found == index_.end()) {
    if (index_.size() > kSweepAbove) {
      // Least recently used sit at the back; with a clock that does not step back the idle
      // ones are all there, and Sweep catches any that a step left further forward.
      while (!lru_.empty() && idle(lru_.back(), now)) erase(std::prev(lru_.end()));
    }
    if (index_.size() >= kMaxBuckets) erase(victim(now));
    lru_.push_front(Bucket{std::string(address), kCapacity, now});
    it = lru_.begin();
    index_.emplace(it->address, it);
  } else {
    it = found->second;
    lru_.splice(lru_.begin(), lru_, it);
  }

  Bucket& b = *it;
  const double elapsed = std::chrono::duration<double>(now - b.lastSeen).count();
  if (elapsed > 0) {
    b.tokens = std::min(kCapacity, b.tokens + elapsed * kRefillPerSecond);
    b.lastSeen = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::size_t StartBuckets::Sweep(Time now) {
  std::size_t dropped = 0;
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto cur = it++;
    if (idle(*cur, now)) {
      erase(cur);
      ++dropped;
    }
  }
  return dropped;
}

StartBuckets::List::iterator StartBuckets::victim(Time now) {
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    const double elapsed = std::chrono::duration<double>(now - it->lastSeen).count();
    if (it->tokens + std::max(elapsed, 0.0) * kRefillPerSecond >= 1) return it;
  }
  return std::prev(lru_.end());
}

void StartBuckets::erase(List::iterator it) {
  index_.erase(std::string_view(it->address));
  lru_.erase(it);
}

std::optional<attempt> AttemptTable::Insert(const Key& key, attempt a, Time expires,
                                            std::size_t max) {
  // A key is the hash of a fresh random state, so it is never held already; were it, the old
  // attempt would simply be replaced.
  if (store_.Find(key) != nullptr) (void)Take(key);  // replaced, nothing to give back
  std::optional<attempt> dropped;
  if (store_.Size() >= max) {
    auto most = byAddress_.end();
    for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
      if (most == byAddress_.end() || it->second.size() > most->second.size() ||
          (it->second.size() == most->second.size() &&
           it->second.begin()->first < most->second.begin()->first)) {
        most = it;
      }
    }
    if (most != byAddress_.end()) dropped = Take(most->second.begin()->second);
  }
  a.seq = ++lastSeq_;
  byAddress_[a.address].emplace(a.seq, key);
  store_.Insert(key, std::move(a), expires);
  return dropped;
}

std::optional<attempt> AttemptTable::Take(const Key& key) {
  std::optional<Item> item = store_.Take(key);
  if (!item) return std::nullopt;
  forget(item->value);
  return std::move(item->value);
}

std::size_t AttemptTable::ExpireUntil(Time now) {
  return store_.ExpireUntil(now, [this](const attempt& a) { forget(a); });
}

std::size_t AttemptTable::Holding(const std::string& address) const {
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.size();
}

void AttemptTable::forget(const attempt& a) {
  auto it = byAddress_.find(a.address);
  if (it == byAddress_.end()) return;
  it->second.erase(a.seq);
  if (it->second.empty()) byAddress_.erase(it);
}

}  // namespace brimoth::auth

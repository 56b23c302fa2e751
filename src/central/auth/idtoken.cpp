/*
 * Turns a signed OpenID Connect token into a handful of claims, or into an error naming the rule
 * it broke. Control runs one way: split at the dots, decode, read the header, pick keys by `kid`,
 * verify the signature over the still encoded text, and only then parse the payload and check its
 * claims. KeySet::Parse must have run before, since it builds the OpenSSL keys that verification
 * merely reads. The JSON helpers give nullopt for a value of the wrong type and views into the
 * parsed tree otherwise, so whatever outlives the tree is copied into a string.
 */
#include "src/central/auth/idtoken.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>

#include "src/base/encoding.hpp"
#include "src/base/json_handler.hpp"
#include "src/central/auth/signin.hpp"

namespace brimoth::auth {

// Owns one OpenSSL key handle. A KeySet holds these through shared_ptr, so copies of a set share
// the handle and it is freed once, with the last of them. EVP_PKEY_free accepts null, which covers
// a Key dropped before its handle is filled in.
struct KeySet::Key {
  std::optional<std::string> kid;
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

using boost::json::error_code;

// Parser events that only look for a name repeated within one object, at any depth: the tree
// parser would silently keep one of them, and a signed claim must mean one thing.
class RepeatedNameCheck : public JSONHandlerBase {
 public:
  bool on_object_begin(error_code&) {
    names_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    names_.pop_back();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    // The parser may deliver one name in several pieces; they gather here until on_key brings the
    // last.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    const bool fresh = names_.back().insert(std::move(key_)).second;
    key_.clear();
    // The parser expects an error code whenever a handler returns false.
    if (!fresh) ec = boost::json::error::syntax;
    return fresh;
  }

 private:
  // One set of names per object still open, innermost last, so leaving a nested object brings back
  // the names of the one around it.
  std::vector<std::set<std::string>> names_;
  std::string key_;
};

// One JSON object and nothing after it but blanks, with no name repeated inside any object.
std::optional<boost::json::object> ParseObject(std::string_view text) {
  boost::json::basic_parser<RepeatedNameCheck> check(boost::json::parse_options{});
  error_code ec;
  // The text is read twice, first for repeated names and then to build the tree. `used` falls
  // short of the size when something other than blanks follows the first value.
  const std::size_t used = check.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return std::nullopt;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The view points into `v` and is valid only while that value lives unchanged.
std::optional<std::string_view> Text(const boost::json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.as_string());
}

std::optional<double> Number(const boost::json::value& v) {
  double d;
  if (v.is_int64()) {
    d = static_cast<double>(v.as_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.as_uint64());
  } else if (v.is_double()) {
    d = v.as_double();
  } else {
    return std::nullopt;
  }
  // An infinite `exp` would never count as expired, so a number that overflowed is treated like
  // one of the wrong type.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

Error Invalid(std::string_view why) { return Error::New("id token: " + std::string(why)); }

// Builds a public key from the big-endian modulus and exponent, or gives null on any failure; the
// caller owns the result. The chain of conditions stops at the first step that fails, and all
// paths meet at the same cleanup.
EVP_PKEY* RSAPublicKey(BytesView n, BytesView e) {
  EVP_PKEY* pkey = nullptr;
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  // These calls accept null, so a chain that broke early needs no special case. The numbers are
  // freed last because the builder refers to them until it has made `params`.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_e);
  BN_free(bn_n);
  return pkey;
}

bool VerifyRS256(EVP_PKEY* pkey, std::string_view data, BytesView sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // Only 1 means success: a mismatch gives 0 and some errors are negative, so a plain truth test
  // would let errors through. `pctx` belongs to `md` and is not freed on its own.
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

Result<KeySet> KeySet::Parse(std::string_view jwks_json) {
  error_code ec;
  boost::json::value doc = boost::json::parse(jwks_json, ec);
  if (ec || !doc.is_object()) return Fail(Error::New("key set: not a JSON object"));
  const boost::json::value* list = doc.as_object().if_contains("keys");
  if (list == nullptr || !list->is_array()) return Fail(Error::New("key set: no key list"));
  KeySet set;
  for (const boost::json::value& k : list->as_array()) {
    if (!k.is_object()) continue;
    const boost::json::object& o = k.as_object();
    const boost::json::value* kty = o.if_contains("kty");
    // A missing or non-text `kty` is skipped too, since nullopt compares unequal to "RSA".
    if (kty == nullptr || Text(*kty) != "RSA") continue;
    const boost::json::value* n = o.if_contains("n");
    const boost::json::value* e = o.if_contains("e");
    if (n == nullptr || e == nullptr || !n->is_string() || !e->is_string()) continue;
    auto n_raw = enc::DecodeBase64URL(std::string_view(n->as_string()));
    auto e_raw = enc::DecodeBase64URL(std::string_view(e->as_string()));
    if (!n_raw || !e_raw || n_raw->empty() || e_raw->empty()) continue;
    auto key = std::make_shared<Key>();
    // `kid` is optional, but one that is not a text drops the whole key. A key without it can
    // match only tokens that name no key.
    if (const boost::json::value* kid = o.if_contains("kid")) {
      auto t = Text(*kid);
      if (!t) continue;
      key->kid = std::string(*t);
    }
    key->pkey = RSAPublicKey(*n_raw, *e_raw);
    if (key->pkey == nullptr) continue;
    set.keys_.push_back(std::move(key));
  }
  return set;
}

bool KeySet::Verify(const std::string* kid, std::string_view signed_text,
                    BytesView signature) const {
  for (const auto& k : keys_) {
    // A key without an id compares unequal to every requested id. Several keys may share one id;
    // they are tried in turn until one verifies.
    if (kid != nullptr && k->kid != *kid) continue;
    if (VerifyRS256(k->pkey, signed_text, signature)) return true;
  }
  return false;
}

bool KeySet::HasKey(std::string_view kid) const {
  for (const auto& k : keys_) {
    if (k->kid == kid) return true;
  }
  return false;
}

Result<IDTokenClaims> VerifyIDToken(std::string_view token, const KeySet& keys,
                                    const IDTokenCheck& check) {
  const std::size_t dot1 = token.find('.');
  // Without a first dot the second search is skipped and npos carries over. For "a.b.c" the dots
  // are at 1 and 3, giving the parts (0,1), (2,1) and from 4 on.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Invalid("not three parts"));
  }
  auto header_raw = enc::DecodeBase64URL(token.substr(0, dot1));
  auto payload_raw = enc::DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = enc::DecodeBase64URL(token.substr(dot2 + 1));
  if (!header_raw || !payload_raw || !sig) return Fail(Invalid("part not base64url"));

  auto header = ParseObject(AsText(*header_raw));
  if (!header) return Fail(Invalid("header not one JSON object"));
  const boost::json::value* alg = header->if_contains("alg");
  if (alg == nullptr || Text(*alg) != "RS256") return Fail(Invalid("algorithm not RS256"));
  if (header->contains("crit")) return Fail(Invalid("critical header"));
  std::optional<std::string> kid;
  if (const boost::json::value* k = header->if_contains("kid")) {
    auto t = Text(*k);
    if (!t) return Fail(Invalid("key id not a text"));
    kid = std::string(*t);
    if (!keys.HasKey(*kid)) return Fail(Invalid("unknown key id"));
  }
  // The signature covers the encoded text as received, so the slice up to the second dot is passed
  // rather than anything decoded and encoded again.
  if (!keys.Verify(kid ? &*kid : nullptr, token.substr(0, dot2), *sig)) {
    return Fail(Invalid("bad signature"));
  }

  auto claims = ParseObject(AsText(*payload_raw));
  if (!claims) return Fail(Invalid("payload not one JSON object"));

  const boost::json::value* iss = claims->if_contains("iss");
  auto iss_text = iss ? Text(*iss) : std::nullopt;
  if (!iss_text || (*iss_text != check.Issuer &&
                    !(check.Issuer == kGoogleIssuer && *iss_text == "accounts.google.com"))) {
    return Fail(Invalid("wrong issuer"));
  }

  bool audience = false;
  if (const boost::json::value* aud = claims->if_contains("aud")) {
    if (aud->is_string()) {
      audience = std::string_view(aud->as_string()) == check.ClientID;
    } else if (aud->is_array()) {
      for (const boost::json::value& a : aud->as_array()) {
        auto t = Text(a);
        if (!t) return Fail(Invalid("audience not texts"));
        // No early exit on a match: a later entry that is not a text must still refuse the token,
        // as in ["client-1",1].
        if (*t == check.ClientID) audience = true;
      }
    }
  }
  if (!audience) return Fail(Invalid("wrong audience"));

  const double now = std::chrono::duration<double>(check.Now.time_since_epoch()).count();
  const boost::json::value* exp = claims->if_contains("exp");
  auto exp_s = exp ? Number(*exp) : std::nullopt;
  if (!exp_s) return Fail(Invalid("no expiry"));
  // Expiry gets no leeway, but the exact second still passes: with `exp` 1000, a `now` of 1000 is
  // accepted and 1000.5 is not.
  if (*exp_s < now) return Fail(Invalid("expired"));
  if (const boost::json::value* nbf = claims->if_contains("nbf")) {
    auto nbf_s = Number(*nbf);
    if (!nbf_s) return Fail(Invalid("not-before not a number"));
    constexpr double kLeeway = 300;
    // With `now` at 1000, an `nbf` of 1300 passes and 1301 is refused.
    if (*nbf_s - kLeeway > now) return Fail(Invalid("not yet valid"));
  }

  const boost::json::value* nonce = claims->if_contains("nonce");
  auto nonce_text = nonce ? Text(*nonce) : std::optional<std::string_view>("");
  if (!nonce_text || *nonce_text != check.Nonce) return Fail(Invalid("wrong nonce"));

  IDTokenClaims out;
  if (const boost::json::value* sub = claims->if_contains("sub")) {
    auto t = Text(*sub);
    if (!t) return Fail(Invalid("subject not a text"));
    out.Subject = std::string(*t);
  }
  if (const boost::json::value* email = FindMemberFold(*claims, "email")) {
    auto t = Text(*email);
    if (!t) return Fail(Invalid("email not a text"));
    out.Email = std::string(*t);
  }
  if (const boost::json::value* verified = FindMemberFold(*claims, "email_verified")) {
    if (!verified->is_bool()) return Fail(Invalid("email_verified not a boolean"));
    out.EmailVerified = verified->as_bool();
  }
  return out;
}

}  // namespace brimoth::auth

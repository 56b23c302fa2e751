/*
 * Compares a secret with a text through their SHA-256 digests, and gives the fixed marker for JSON
 * and streams without reading value_.
 */
#include "src/secret/secret.hpp"

#include <boost/json/value.hpp>
#include <ostream>

#include "src/base/crypto.hpp"

namespace brimoth::secret {

bool Secret::Equal(std::string_view plain) const {
  const crypto::Digest a = crypto::Sha256(value_);
  const crypto::Digest b = crypto::Sha256(plain);
  return crypto::ConstantTimeEqual(a, b);
}

std::string Secret::MarshalJSON() const {
  std::string out;
  // The marker's 10 characters plus two quotes make 12; none of them needs JSON escaping.
  out.reserve(kRedacted.size() + 2);
  out.push_back('"');
  out.append(kRedacted);
  out.push_back('"');
  return out;
}

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Secret&) {
  jv = boost::json::string_view(kRedacted.data(), kRedacted.size());
}

}  // namespace brimoth::secret

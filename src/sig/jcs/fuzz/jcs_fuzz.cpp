// Canonical JSON on arbitrary text, in both modes. Besides not crashing and not allocating past
// libFuzzer's bound: the answer depends on the text alone (an input refused once is refused
// again, an accepted one gives the same text), a canonical output is its own canonical form, the
// signing form is the general form of the same object less its "sig", and the appending variant
// leaves its buffer as it was on a refusal. And a text accepted here is read by the JSON library
// under the system's one nesting bound, so that no later reader of the same text refuses it;
// only an exponent past the library's range (a number that is 0, or that this refuses) is let
// pass, the library's own limit.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <string>

#include "src/base/fuzz/check.hpp"
#include "src/base/json_depth.hpp"
#include "src/sig/jcs/jcs.hpp"

using brimoth::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = brimoth::fuzz::Text(data, size);
  namespace jcs = brimoth::jcs;

  auto general = jcs::Canonicalize(in);
  auto again = jcs::Canonicalize(in);
  Check(general.has_value() == again.has_value(), "general mode answers differently twice");
  if (general) {
    Check(*general == *again, "general mode gives two texts");
    // Numbers below 1e21 are written out in full ("1e20" is 21 digits), nothing grows more.
    Check(general->size() <= 6 * size, "canonical text out of proportion to its input");
    auto fixed = jcs::Canonicalize(*general);
    Check(fixed.has_value() && *fixed == *general, "canonical text is not its own canonical form");
    boost::json::error_code ec;
    (void)boost::json::parse(in, ec, {}, brimoth::JSONParseOptions());
    Check(!ec || ec == boost::json::error::exponent_overflow,
          "the JSON library refuses a text canonical JSON accepts");
  }

  auto signing = jcs::SigningObject(in);
  Check(signing.has_value() == jcs::SigningObject(in).has_value(),
        "signing mode answers differently twice");
  std::string out = "prefix";
  const auto appended = jcs::AppendSigningObject(out, in);
  Check(appended.has_value() == signing.has_value(), "appending and signing modes disagree");
  if (signing) {
    Check(general.has_value(), "signing mode accepts what general mode refuses");
    Check(out == "prefix" + *signing, "appended text differs from the signing text");
    auto fixed = jcs::SigningObject(*signing);
    Check(fixed.has_value() && *fixed == *signing, "signing text is not its own signing form");
    auto canonical = jcs::Canonicalize(*signing);
    Check(canonical.has_value() && *canonical == *signing, "signing text is not canonical");
  } else {
    Check(out == "prefix", "a refused append changed its buffer");
  }

  // A string literal the canonicalizer accepted decodes.
  if (general && general->size() >= 2 && general->front() == '"') {
    std::string decoded;
    Check(jcs::DecodeStringLiteral(*general, decoded), "accepted string literal does not decode");
  }
  return 0;
}

// Canonical JSON (the RFC 8785 form) with strict input rules: the one text of a JSON value that
// every signature and hash in the system is computed over.
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.hpp"

namespace brimoth::jcs {

// Every refusal, whatever its cause.
inline const Error ErrInvalidInput = Error::New("jcs: invalid input");

// General mode: keeps everything.
Result<std::string> Canonicalize(std::string_view data);

// Signing mode: the top level must be an object, its top-level string member "sig" is left out,
// and every number must be an integer within +-(2^53 - 1).
Result<std::string> SigningObject(std::string_view data);

// SigningObject's text appended to `out`, so that a caller can frame it without another copy.
// On refusal `out` is left as it was.
Status AppendSigningObject(std::string& out, std::string_view data);

// The text of one JSON string literal (its quotes included) taken from input that Canonicalize or
// SigningObject has accepted: escapes decoded, every other byte copied as it is (UTF-8 is not
// checked again). False for a literal with a bad escape or a lone surrogate, or without quotes.
bool DecodeStringLiteral(std::string_view literal, std::string& out);

}  // namespace brimoth::jcs

// Splitting and decoding of HTTP request targets (internal to src/net, exposed for tests).
#pragma once

#include <string>
#include <string_view>

namespace brimoth::net {

// Splits an origin-form ("/a%20b?x=1"), absolute-form ("http://host/a") or asterisk-form ("*")
// target into the decoded path, the path as sent and the raw query; `host` is set only for the
// absolute form. False for anything else and for a path with an invalid percent-escape.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_path,
                 std::string& raw_query, std::string& host);

// Percent-decodes a path ("+" stays "+"); false on an invalid escape.
bool DecodePath(std::string_view in, std::string& out);

}  // namespace brimoth::net

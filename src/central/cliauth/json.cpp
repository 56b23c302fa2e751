/*
 * Appends timestamps and stored JSON to a hand-written body, writing null where there is no value.
 */
#include "src/central/cliauth/json.hpp"

#include "src/base/timefmt.hpp"
#include "src/central/api/api.hpp"

namespace brimoth::cliauth::detail {

void TimeOrNull(std::string& out, const db::Timestamp& t) {
  // An infinite timestamp has no RFC 3339 form, so it is written like a missing one.
  if (!t.valid || t.infinity != db::Infinity::kFinite) {
    out += "null";
    return;
  }
  out += '"';
  out += FormatRFC3339NanoLocal(t.time);
  out += '"';
}

void Embedded(std::string& out, const db::Json& json) {
  if (json.empty()) {
    out += "null";
    return;
  }
  api::AppendCompactJSON(out, json.text);
}

}  // namespace brimoth::cliauth::detail

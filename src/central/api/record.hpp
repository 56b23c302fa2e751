// Request bodies read into a fixed record, such as {"token": …} or {"entry": …}: the body's first
// JSON value is read as an object, member names match the record's names without regard to ASCII
// letter case, a member's value is kept as the raw JSON text it was sent as, and nothing after the
// first value is looked at (trailing text is neither read nor refused). Of a member sent twice the
// later counts. Members of other names are ignored, or refused when the caller asks.
//
// The reader is strict about what it does read: the value must be well-formed JSON text in UTF-8
// (strings with invalid UTF-8 are refused, since storage would refuse them later), the body nests
// at most kMaxJSONDepth levels (the bound of every parser of the system), and a body cut off
// before its first value ends is refused. A top-level
// null reads as an empty record; any other value that is not an object is refused.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.hpp"

namespace brimoth::api {

// Nothing but white space: callers for which an empty body is an empty record test for it.
inline const Error ErrBodyEmpty = Error::New("api: empty request body");
// Not well-formed JSON, cut off, deeper than the bound, or not an object.
inline const Error ErrBodyInvalid = Error::New("api: invalid JSON request body");
// A member of another name, when the read refuses them.
inline const Error ErrBodyUnknownMember = Error::New("api: unknown member in request body");
// A member whose JSON type does not fit the field asked for.
inline const Error ErrBodyMemberType = Error::New("api: request body member of the wrong type");

struct RecordOptions {
  bool refuse_unknown = false;
};

// The members found, by the record's own names. Views point into the body that was read.
class BodyRecord {
 public:
  // The member's value exactly as sent (from its first to its last byte, no surrounding white
  // space); nullopt when the body had no such member. `name` is one of the names read.
  std::optional<std::string_view> Raw(std::string_view name) const;

  // The member as text: nullopt when absent or null, the decoded string when a JSON string,
  // ErrBodyMemberType for any other JSON value.
  Result<std::optional<std::string>> Text(std::string_view name) const;

 private:
  friend Result<BodyRecord> ReadRecord(std::string_view, std::initializer_list<std::string_view>,
                                       const RecordOptions&);
  std::vector<std::pair<std::string, std::optional<std::string_view>>> members_;
};

// One member of an object as sent: its name decoded, its value's raw text.
struct RawMember {
  std::string name;
  std::string_view raw;  // points into the body read
};

// Every member of the body's first JSON value, an object, in the order sent (names exact,
// repeats kept); a top-level null gives none. Fails like ReadRecord.
Result<std::vector<RawMember>> ReadMembers(std::string_view body);

// Reads the first JSON value of `body` into a record with member names `names` (distinct under
// ASCII case folding). Fails with ErrBodyEmpty, ErrBodyInvalid or ErrBodyUnknownMember.
Result<BodyRecord> ReadRecord(std::string_view body, std::initializer_list<std::string_view> names,
                              const RecordOptions& options = {});

}  // namespace brimoth::api

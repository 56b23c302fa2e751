// The small layout language of the mail bodies. A layout is literal text with slots:
//
//   {{<context> <Field>}}          the field's value, escaped for where it stands
//   {{<context> <Field> | dash}}   the same, or "—" when the value is empty
//   {{if <Field>}} ... {{end}}     the part between only when the field is not empty
//
// Contexts: `text` (plain-text body), `html` (element text), `attr` (a quoted attribute value),
// `url` (a whole href value), `mailto` (an href of "mailto:" and the value). Every value has each
// control character replaced by a blank, so no value can start a new line of a mail or carry a
// byte an HTML reader refuses; line separators and bidirectional controls are blanked too, and
// every value is cut at 256 characters. Conditionals do not nest. A layout that breaks any rule
// fails to parse, naming the place.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.hpp"

namespace brimoth::mail::layout {

// The fields a layout may name, in the order of the render context.
enum class Field : std::size_t {
  kSubject,
  kAction,
  kTargetName,
  kOccurredAt,
  kClientIP,
  kLocation,
  kDetail,
  kActionURL,
  kNotYouNotice,
  kNotYouLinkText,
  kSupportMail,
  kBrandName,
  kLabelTarget,
  kLabelTime,
  kLabelIPText,
  kLabelIPHTML,
  kLabelLocation,
  kLabelDetail,
  kLabelSupport,
  kCount,
};

using Values = std::array<std::string, static_cast<std::size_t>(Field::kCount)>;

enum class Escape { kText, kHTML, kAttr, kURL, kMailto };

class Layout {
 public:
  // `html` false allows only `text` slots; true allows every context but `text`.
  static Result<Layout> Parse(std::string_view name, std::string_view source, bool html);

  std::string Execute(const Values& values) const;

 private:
  struct Part {
    enum class Kind { kLiteral, kSlot, kIf, kEnd } kind;
    std::string literal;
    Field field{};
    Escape escape{};
    bool dash = false;
  };
  std::vector<Part> parts_;
};

// The escapes, for tests and for the renderer's own checks.
std::string EscapeText(std::string_view v);
std::string EscapeHTML(std::string_view v);
std::string EscapeURL(std::string_view v);

}  // namespace brimoth::mail::layout

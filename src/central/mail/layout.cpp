/*
 * Turns a layout source into a flat list of parts in one left-to-right pass, then renders that
 * list against a table of values. Parse does the checking, so Execute has no failure path and
 * keeps its only state, whether a conditional is being skipped, in a local. Field values pass
 * through Blanked before they are escaped, while literal text is copied as written.
 */
#include "src/central/mail/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/base/html.hpp"
#include "src/base/text.hpp"

namespace brimoth::mail::layout {
namespace {

constexpr std::string_view kDash = "\u2014";

// Indexed by the numeric value of Field, so the order must follow the enum: FindField turns a
// position straight back into a Field, and a swapped pair would fill slots with the wrong value
// without any error.
constexpr std::array<std::string_view, static_cast<std::size_t>(Field::kCount)> kFieldNames = {
    "Subject",     "Action",        "TargetName",  "OccurredAt",   "ClientIP",
    "Location",    "Detail",        "ActionURL",   "NotYouNotice", "NotYouLinkText",
    "SupportMail", "BrandName",     "LabelTarget", "LabelTime",    "LabelIPText",
    "LabelIPHTML", "LabelLocation", "LabelDetail", "LabelSupport",
};

const Error ErrLayout = Error::New("mail: layout");

// `offset` counts bytes from the start of the whole source. ErrLayout goes along as a cause, so
// the failure can be recognised without reading its text.
Error ParseError(std::string_view name, std::size_t offset, std::string_view what) {
  return Error::WithCauses(fmt::format("mail: layout {} at byte {}: {}", name, offset, what),
                           {ErrLayout});
}

// Only the blank separates words, and runs of blanks yield no empty word: "  text  Subject " gives
// "text" and "Subject", while a tab stays part of its word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool FindField(std::string_view word, Field& out) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == word) {
      out = static_cast<Field>(i);
      return true;
    }
  }
  return false;
}

// Values are cut at this many characters: a mail shows a name, an address or a place, and a
// megabyte of host name must not become a megabyte of mail.
constexpr std::size_t kMaxValueChars = 256;

// At most kMaxValueChars characters of `v`, with every character HiddenControlAt names replaced
// by a blank.
std::string Blanked(std::string_view v) {
  std::string out;
  // A UTF-8 character takes at most four bytes, so this bounds the allocation however long the
  // value is.
  out.reserve(std::min(v.size(), kMaxValueChars * 4));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    // A character starts at every byte that is not a continuation byte.
    if ((c & 0xc0) != 0x80 && chars++ == kMaxValueChars) break;
    const std::size_t n = UTF8SequenceAt(v, i);
    // A hidden character is replaced as a whole, so the three bytes of U+2028 leave one blank.
    // Anything else is copied byte by byte, and its continuation bytes do not raise the count.
    if (n != 0 && HiddenControlAt(v, i, n)) {
      out.push_back(' ');
      i += n;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// Characters that may stand in a URL as they are: unreserved, reserved, and "%" of an escape.
bool InURLSet(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case. Bytes from 0x80 up keep their high bit and
  // fall outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string EscapeText(std::string_view v) { return Blanked(v); }

std::string EscapeHTML(std::string_view v) { return brimoth::EscapeHTML(Blanked(v)); }

std::string EscapeURL(std::string_view v) {
  std::string blanked = Blanked(v);
  // Trimming comes after blanking, so a line break at either end, by now a blank, is dropped
  // instead of becoming "%20".
  std::string_view trimmed = TrimSpace(blanked);
  std::string encoded;
  encoded.reserve(trimmed.size());
  for (char ch : trimmed) {
    auto c = static_cast<unsigned char>(ch);
    if (InURLSet(c)) {
      encoded.push_back(ch);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // Percent-encoding leaves "&" and "'" alone, yet the URL stands in an attribute: "a?x=1&y=2"
  // must come out as "a?x=1&amp;y=2".
  return EscapeHTML(encoded);
}

Result<Layout> Layout::Parse(std::string_view name, std::string_view source, bool html) {
  Layout l;
  bool open_if = false;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t open = source.find("{{", pos);
    // Without a further slot the end of the source stands in for one, so the tail takes the same
    // literal path, with its check for a stray "}}", before the loop stops.
    if (open == std::string_view::npos) open = source.size();
    if (open > pos) {
      std::string_view lit = source.substr(pos, open - pos);
      if (lit.find("}}") != std::string_view::npos) {
        return Fail(ParseError(name, pos + lit.find("}}"), "\"}}\" without \"{{\""));
      }
      l.parts_.push_back({Part::Kind::kLiteral, std::string(lit)});
    }
    if (open == source.size()) break;
    std::size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(ParseError(name, open, "unclosed \"{{\""));
    std::string_view inner = source.substr(open + 2, close - open - 2);
    // Catches a slot that was never closed and ran into the next one: in "{{text Subject {{text
    // Detail}}" the first "}}" belongs to the second slot.
    if (inner.find("{{") != std::string_view::npos) {
      return Fail(ParseError(name, open, "\"{{\" inside a slot"));
    }
    auto words = Words(inner);
    pos = close + 2;

    if (words.size() == 1 && words[0] == "end") {
      if (!open_if) return Fail(ParseError(name, open, "\"end\" without \"if\""));
      open_if = false;
      l.parts_.push_back({Part::Kind::kEnd, {}});
      continue;
    }
    if (words.size() == 2 && words[0] == "if") {
      if (open_if) return Fail(ParseError(name, open, "nested \"if\""));
      Part p{Part::Kind::kIf, {}};
      if (!FindField(words[1], p.field)) return Fail(ParseError(name, open, "unknown field"));
      open_if = true;
      l.parts_.push_back(std::move(p));
      continue;
    }
    // Two shapes remain: context and field, or those two followed by "|" and "dash" as separate
    // words. "{{text Detail |dash}}" has three words and is refused.
    if (words.size() != 2 && !(words.size() == 4 && words[2] == "|" && words[3] == "dash")) {
      return Fail(ParseError(name, open, "malformed slot"));
    }
    Part p{Part::Kind::kSlot, {}};
    p.dash = words.size() == 4;
    std::string_view ctx = words[0];
    if (ctx == "text") {
      p.escape = Escape::kText;
    } else if (ctx == "html") {
      p.escape = Escape::kHTML;
    } else if (ctx == "attr") {
      p.escape = Escape::kAttr;
    } else if (ctx == "url") {
      p.escape = Escape::kURL;
    } else if (ctx == "mailto") {
      p.escape = Escape::kMailto;
    } else {
      return Fail(ParseError(name, open, "unknown context"));
    }
    // Equality refuses both mismatches at once: a text slot when `html` is true, and any other
    // slot when it is false.
    if ((p.escape == Escape::kText) == html) {
      return Fail(ParseError(name, open,
                             html ? "text slot in an HTML layout" : "HTML slot in a text layout"));
    }
    if (!FindField(words[1], p.field)) return Fail(ParseError(name, open, "unknown field"));
    l.parts_.push_back(std::move(p));
  }
  if (open_if) return Fail(ParseError(name, source.size(), "\"if\" without \"end\""));
  return l;
}

std::string Layout::Execute(const Values& values) const {
  std::string out;
  bool skipping = false;
  for (const Part& p : parts_) {
    switch (p.kind) {
      case Part::Kind::kIf:
        // One flag is enough because Parse refuses nested conditionals. The raw value is tested,
        // so a field holding a single blank still shows its section.
        skipping = values[static_cast<std::size_t>(p.field)].empty();
        break;
      case Part::Kind::kEnd:
        skipping = false;
        break;
      case Part::Kind::kLiteral:
        if (!skipping) out += p.literal;
        break;
      case Part::Kind::kSlot: {
        if (skipping) break;
        std::string_view v = values[static_cast<std::size_t>(p.field)];
        // The dash replaces the value before escaping, so it is encoded for its place like any
        // other value.
        if (v.empty() && p.dash) v = kDash;
        switch (p.escape) {
          case Escape::kText:
            out += EscapeText(v);
            break;
          // Both contexts share one escape because it also encodes quotes, which a quoted
          // attribute value needs.
          case Escape::kHTML:
          case Escape::kAttr:
            out += EscapeHTML(v);
            break;
          case Escape::kURL:
            out += EscapeURL(v);
            break;
          case Escape::kMailto:
            out += "mailto:" + EscapeURL(v);
            break;
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace brimoth::mail::layout

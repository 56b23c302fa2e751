/*
 * Chooses a language, loads its message catalog and fills in message texts. Load checks the
 * language, finds the embedded file and hands it to Catalog::Parse, which runs Boost.JSON's event
 * parser with FlatHandler and moves the collected map and key order into shared read-only data.
 * Lookup and Keys return views into that data, while Format works on any text and needs no
 * catalog.
 */
#include "src/i18n/i18n.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cctype>

#include "src/base/json_handler.hpp"
#include "src/base/json_text.hpp"

namespace brimoth::i18n {
namespace {

using boost::json::error_code;

// Events of the JSON parser, accepting only {"name": "text", ...}.
class FlatHandler : public JSONHandlerBase {
 public:
  std::map<std::string, std::string, std::less<>> texts;
  // Points at the keys inside `texts`, whose map nodes do not move when more are added.
  std::vector<const std::string*> order;
  std::string problem;  // set when a handler refuses

  bool on_object_begin(error_code& ec) {
    // The outer object arrives at depth 0 and passes; an object used as a value arrives at depth 1
    // and is refused.
    if (depth_++ > 0) return Refuse(ec, "value of " + QuoteJSON(key_) + " is not a string");
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) { return NotAString(ec); }

  // The parser may deliver a key in pieces, so they gather in key_ until on_key brings the last
  // one.
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    // Must be caught here: emplace would keep the first text and drop the second without a sign.
    if (texts.contains(key_)) return Refuse(ec, "duplicate key " + QuoteJSON(key_));
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return NotAString(ec);
    value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return NotAString(ec);
    value_.append(s.data(), s.size());
    auto [it, inserted] = texts.emplace(std::move(key_), std::move(value_));
    order.push_back(&it->first);
    // A moved-from string has an unspecified value, so both buffers are cleared before the next
    // member appends to them.
    key_.clear();
    value_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, error_code& ec) { return NotAString(ec); }
  bool on_int64(std::int64_t, boost::json::string_view, error_code& ec) { return NotAString(ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code& ec) { return NotAString(ec); }
  bool on_double(double, boost::json::string_view, error_code& ec) { return NotAString(ec); }
  bool on_bool(bool, error_code& ec) { return NotAString(ec); }
  bool on_null(error_code& ec) { return NotAString(ec); }

 private:
  // Inside the object key_ holds the name whose value is being read, so {"a": 1} is reported as a
  // fault in "a".
  bool NotAString(error_code& ec) {
    if (depth_ == 0) return Refuse(ec, "catalog is not a JSON object");
    return Refuse(ec, "value of " + QuoteJSON(key_) + " is not a string");
  }
  // The error code stops the parser but cannot carry text, so the reason waits in `problem` for
  // Parse.
  bool Refuse(error_code& ec, std::string why) {
    problem = std::move(why);
    ec = boost::json::error::syntax;
    return false;
  }

  int depth_ = 0;
  std::string key_;
  std::string value_;
};

}  // namespace

bool ValidSetting(std::string_view language) { return language == kKorean || language == kEnglish; }

// The result is one of the two constants, not a view into an argument. "kor" is skipped for its
// length and "_ko" for its empty head.
std::string_view Select(std::string_view first, std::string_view second, std::string_view third) {
  for (std::string_view candidate : {first, second, third}) {
    const auto cut = candidate.find_first_of("_-.@");
    const std::string_view head = candidate.substr(0, cut);
    if (head.size() != 2) continue;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(head[0])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(head[1])));
    if (a == 'k' && b == 'o') return kKorean;
    if (a == 'e' && b == 'n') return kEnglish;
  }
  return kEnglish;
}

std::optional<std::string_view> Catalog::Lookup(std::string_view key) const {
  if (!data_) return std::nullopt;
  auto it = data_->texts.find(key);
  if (it == data_->texts.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string_view> Catalog::Keys() const {
  std::vector<std::string_view> keys;
  if (!data_) return keys;
  keys.reserve(data_->order.size());
  for (const std::string* k : data_->order) keys.emplace_back(*k);
  return keys;
}

Result<Catalog> Catalog::Parse(std::string_view json) {
  boost::json::basic_parser<FlatHandler> parser(boost::json::parse_options{});
  error_code ec;
  // False means no more input follows, so a text that breaks off is an error instead of a pause.
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (!ec && used != json.size()) return Fail(Error::New("extra data after the catalog object"));
  if (ec) {
    FlatHandler& h = parser.handler();
    // The handler's reason is more exact than the parser's general syntax error, so it goes first.
    return Fail(Error::New(h.problem.empty() ? ec.message() : h.problem));
  }
  auto data = std::make_shared<Data>();
  data->texts = std::move(parser.handler().texts);
  data->order = std::move(parser.handler().order);  // node-based map: key addresses stay valid
  Catalog c;
  c.data_ = std::move(data);
  return c;
}

Result<Catalog> Load(std::string_view language) {
  // Checked before the path is built, so the name can hold just "ko" or "en".
  if (!ValidSetting(language)) return Fail(ErrUnsupportedLanguage);
  const std::string path = "locales/" + std::string(language) + ".json";
  const auto file = FindEmbedded(EmbeddedLocales(), path);
  if (!file) return Fail(Error::Wrap("read catalog", Error::New(path + ": not embedded")));
  auto catalog = Catalog::Parse(*file);
  if (!catalog) return Fail(Error::Wrap("decode catalog", catalog.error()));
  return catalog;
}

// The four verbs are alike: each inserts the next argument as text. Arguments left over are
// ignored.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'w') {
      if (next != args.end()) {
        // Goes straight to the output and is not scanned again, so a "%s" inside an argument stays
        // as it is.
        out.append(*next++);
      } else {
        out.append("%!").push_back(verb);
        out.append("(MISSING)");
      }
      ++i;
    } else {
      // Copies just the percent sign; the next turn handles the character after it.
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace brimoth::i18n

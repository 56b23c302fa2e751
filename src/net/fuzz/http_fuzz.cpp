// The request's own texts on arbitrary bytes: the target, the query, the cookies and the media
// type. The URL library is the reference where it reads the same grammar: an origin-form target
// it accepts splits into the same path and query, a component whose escapes it accepts
// unescapes to the same bytes, and the first pair of a query that names a parameter gives its
// value. Besides that, a split target puts back together into the text sent, a cookie found is
// a well-formed value of one of the lines, and a media type read is its own media type.
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/scheme.hpp>
#include <optional>
#include <string>

#include "src/base/fuzz/check.hpp"
#include "src/net/cookie.hpp"
#include "src/net/http.hpp"
#include "src/net/mediatype.hpp"
#include "src/net/query.hpp"
#include "src/net/target.hpp"

namespace {

using brimoth::fuzz::Check;
namespace net = brimoth::net;
namespace urls = boost::urls;

void Target(std::string_view in) {
  std::string path, raw_path, raw_query, host;
  const bool ok = net::ParseTarget(in, path, raw_path, raw_query, host);
  if (ok) {
    std::string decoded;
    Check(net::DecodePath(raw_path, decoded) && decoded == path, "path is not its decoded text");
    if (host.empty() && in != "*") {
      const bool query = in.find('?') != std::string_view::npos;
      Check(raw_path + (query ? "?" + raw_query : "") == in, "target does not put back together");
    }
    Check(host.find('@') == std::string::npos, "a host with user information");
  }
  auto url = urls::parse_origin_form(in);
  if (url) {
    Check(ok, "an origin-form target the URL library reads is refused");
    Check(raw_path == std::string_view(url->encoded_path()), "raw path differs");
    Check(raw_query == std::string_view(url->encoded_query()), "raw query differs");
    Check(path == url->path(), "decoded path differs");
  }
  // An absolute-form target of either scheme, with a host and without user information.
  auto absolute = urls::parse_absolute_uri(in);
  if (absolute && (absolute->scheme_id() == urls::scheme::http ||
                   absolute->scheme_id() == urls::scheme::https)) {
    // The library (1.81) reads "http://h:-1/p" as authority "h:" and path "-1/p", which no
    // authority-form URI has (its path is empty or starts with "/"): such a reading is no
    // reference.
    const std::string_view p = absolute->encoded_path();
    if (!absolute->has_authority() || absolute->has_userinfo() ||
        absolute->encoded_host_and_port().empty() || !(p.empty() || p.front() == '/')) {
      return;
    }
    Check(ok, "an absolute-form target the URL library reads is refused");
    Check(host == std::string_view(absolute->encoded_host_and_port()), "host differs");
    Check(raw_path == (p.empty() ? "/" : p), "raw path of an absolute target differs");
    Check(raw_query == std::string_view(absolute->encoded_query()),
          "query of an absolute target differs");
  }
}

void Query(std::string_view in) {
  auto ours = net::QueryUnescape(in);
  urls::encoding_opts plus;
  plus.space_as_plus = true;
  auto escaped = urls::make_pct_string_view(in);
  Check(ours.has_value() == escaped.has_value(), "escapes read differently");
  if (ours) Check(*ours == escaped->decode(plus), "component unescapes differently");

  // The first line names a parameter, the rest is the query.
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string_view name = in.substr(0, nl), query = in.substr(nl + 1);
  std::optional<std::string> expected;
  std::string_view rest = query;
  while (!expected && !rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = urls::make_pct_string_view(pair.substr(0, eq));
    auto value =
        urls::make_pct_string_view(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (pair.empty() || !key || !value || key->decode(plus) != name) continue;
    expected = value->decode(plus);
  }
  Check(net::QueryValue(query, name) == expected.value_or(""), "query value differs");
}

void Cookies(std::string_view in) {
  // The first line names the cookie, each further line is one Cookie field.
  net::Headers headers;
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string name(in.substr(0, nl));
  std::string_view rest = in.substr(nl + 1);
  for (;;) {
    const std::size_t end = rest.find('\n');
    headers.Add(end % 2 ? "Cookie" : "cookie", std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto value = net::FindCookie(headers, name);
  if (!value || value->empty()) return;
  bool inside = false;
  for (const auto& f : headers.Fields()) {
    inside = inside || (value->data() >= f.value.data() &&
                        value->data() + value->size() <= f.value.data() + f.value.size());
  }
  Check(inside, "cookie value does not point into a field");
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\', "malformed cookie value");
  }
}

void MediaType(std::string_view in) {
  auto type = net::ParseMediaType(in);
  if (!type) return;
  Check(!type->empty(), "empty media type");
  for (char c : *type) Check(!(c >= 'A' && c <= 'Z') && c != ';' && c > ' ', "unclean media type");
  Check(net::ParseMediaType(*type) == type, "media type is not its own media type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = brimoth::fuzz::Text(data, size);
  Target(in);
  Query(in);
  Cookies(in);
  MediaType(in);
  return 0;
}

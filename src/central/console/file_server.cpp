/*
 * Serves a read-only tree over HTTP: `Serve` cleans the request path, looks it up and answers with
 * a redirect, a file, a directory's index page, a listing or a 404. Files go through `ServeFile`,
 * which picks a content type by extension first and by content second, then lets `PlanRange`
 * choose between the whole file, one part and a 416. Redirects and listing links are relative, and
 * names pass through `EscapeRelativePath` before they reach `Location` or `href`. Nothing is
 * remembered between requests; they share just the tree.
 */
#include "src/central/console/file_server.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/base/html.hpp"
#include "src/net/router.hpp"

namespace brimoth::console {

namespace {

constexpr std::string_view kIndexPage = "index.html";

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// path.Base in the usual sense: the last element after trailing slashes are dropped.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  // The loop above stops at one character, so "/" and "///" both end up here, while "/a/b/" has
  // become "/a/b" and yields "b".
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Percent-escapes what may not stand in a relative URL path (and a ":" in the first segment
// would read as a scheme), so that names from the tree or the request can go into `Location`
// and `href` as they are.
std::string EscapeRelativePath(std::string_view p) {
  // "%", "?" and "#" are absent on purpose: left bare in a name they would start an escape, a
  // query or a fragment.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  // The byte must be unsigned so that one above 0x7F formats as two hex digits, for example 0xC3
  // as "%C3", and not as a negative number.
  for (unsigned char c : p) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // Without a slash the whole string is the first segment. "a:b" becomes "./a:b", while "x/a:b"
  // needs no prefix.
  size_t first_slash = out.find('/');
  if (out.substr(0, first_slash).find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

// Carries the query over, so "/assets?x=1" leads to "assets/?x=1". `target` must already be
// escaped; nothing is escaped here.
void Redirect(net::ResponseWriter& w, const net::Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

void WriteRangeError(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(416);
  w.Write("416 requested range not satisfiable\n");
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts plain decimal digits only: an empty string, a sign or an inner blank gives nullopt. The
// length limit counts leading zeros as well.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A start offset and a length, not the inclusive end used in the headers: "2-5" is start 2, length
// 4.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

// What to do with a `Range` header for a file of `size` bytes.
struct RangePlan {
  // `range` has a meaning only with kPart, where it is at least one byte long and lies inside the
  // file. A default-made plan means kWhole.
  enum class Kind { kWhole, kPart, kInvalid, kNoOverlap } kind = Kind::kWhole;
  ByteRange range{0, 0};
};

// Only single ranges are served in part. A header in another unit, or with several ranges,
// is ignored and the whole file is sent, which every client must accept.
RangePlan PlanRange(std::string_view header, std::uint64_t size) {
  using Kind = RangePlan::Kind;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  std::vector<std::string_view> specs;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimBlanks(rest.substr(0, comma));
    // Empty list items are dropped, so "bytes=0-1," still counts as one range and "bytes=" as
    // none.
    if (!spec.empty()) specs.push_back(spec);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.size() != 1) return {};
  std::string_view spec = specs[0];
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {Kind::kInvalid};
  std::string_view first = TrimBlanks(spec.substr(0, dash));
  std::string_view last = TrimBlanks(spec.substr(dash + 1));
  // Some clients send a range with every request; an empty file is then simply sent whole.
  RangePlan none = size == 0 ? RangePlan{} : RangePlan{Kind::kNoOverlap};
  // The suffix form: "bytes=-500" on a 200-byte file is cut to 200 and gives start 0, length 200;
  // on a 1000-byte file it gives start 500, length 500.
  if (first.empty()) {  // the last N bytes
    auto n = ParseDigits(last);
    if (!n) return {Kind::kInvalid};
    if (*n == 0) return none;
    std::uint64_t len = std::min(*n, size);
    if (len == 0) return none;
    return {Kind::kPart, {size - len, len}};
  }
  auto start = ParseDigits(first);
  if (!start) return {Kind::kInvalid};
  // Past this check `size` is at least 1 and `start` is a valid offset, which keeps the `size - 1`
  // below from wrapping. It also comes before the end is parsed, so a start beyond the file is
  // reported as no overlap whatever follows the dash.
  if (*start >= size) return none;
  if (last.empty()) return {Kind::kPart, {*start, size - *start}};
  auto end = ParseDigits(last);
  if (!end || *end < *start) return {Kind::kInvalid};
  // An end beyond the file is cut to the last byte: "bytes=10-99" on 40 bytes stops at 39 and has
  // length 39 - 10 + 1 = 30.
  std::uint64_t stop = std::min(*end, size - 1);
  return {Kind::kPart, {*start, stop - *start + 1}};
}

// A request that makes its answer depend on a validator. The tree has neither modification
// times nor tags, so no condition can be evaluated and the whole file is always sent.
bool IsConditional(const net::Request& r) {
  for (std::string_view h :
       {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    // The header's presence is enough; its value is never read.
    if (r.headers.Has(h)) return true;
  }
  return false;
}

void ServeFile(net::ResponseWriter& w, const net::Request& r, std::string_view file_name,
               std::string_view data) {
  std::string_view ctype = ContentTypeByExtension(file_name);
  // Sniffs the whole file's data before any range is cut out, so a part from the middle gets the
  // same type as the full file.
  if (ctype.empty()) ctype = DetectContentType(data);
  w.Header().Set("Content-Type", std::string(ctype));

  int status = 200;
  std::string_view body = data;
  // `body` and `status` keep their whole-file values unless a range applies. The method is not
  // consulted, so a HEAD with a range is answered with the headers of the part.
  if (auto range = r.headers.Find("Range"); range && !IsConditional(r)) {
    RangePlan plan = PlanRange(*range, data.size());
    switch (plan.kind) {
      case RangePlan::Kind::kWhole:
        break;
      case RangePlan::Kind::kNoOverlap:
        w.Header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
        [[fallthrough]];
      case RangePlan::Kind::kInvalid:
        w.Header().Del("Content-Type");
        WriteRangeError(w);
        return;
      case RangePlan::Kind::kPart:
        status = 206;
        body = data.substr(plan.range.start, plan.range.length);
        // The header wants an inclusive end, hence the - 1: start 10 and length 30 of 40 bytes
        // print as "bytes 10-39/40".
        w.Header().Set("Content-Range",
                       fmt::format("bytes {}-{}/{}", plan.range.start,
                                   plan.range.start + plan.range.length - 1, data.size()));
        break;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // Counts the bytes of the chosen part and is set for HEAD too, although the body is then left
  // out.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

void ServeListing(net::ResponseWriter& w, const Tree& tree, std::string_view dir) {
  std::string out = "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n";
  for (const auto& e : tree.ReadDir(dir)) {
    // The slash makes a link to a directory point straight at its canonical form, sparing the
    // redirect in `Serve`.
    std::string name = e.name + (e.dir ? "/" : "");
    // Two layers of escaping, in this order: the link is first made a valid path, then valid
    // inside the attribute. The first step keeps "&" and "'", so it cannot replace the second.
    out += fmt::format("<a href=\"{}\">{}</a>\n", EscapeHTML(EscapeRelativePath(name)),
                       EscapeHTML(name));
  }
  out += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(out);
}

void Serve(const Tree& tree, net::ResponseWriter& w, const net::Request& r) {
  std::string url = r.path;
  if (url.empty() || url.front() != '/') url.insert(0, "/");
  // Tested on the request path before any lookup, so the redirect is sent even when the directory
  // does not exist. It gives an index page one address, the directory itself.
  if (url.ends_with("/index.html")) {
    Redirect(w, r, "./");
    return;
  }
  std::string name = CleanPath(url);
  // The tree is asked with names that have no leading slash, and "." stands for its root.
  std::string fs_name = name == "/" ? "." : name.substr(1);
  auto kind = tree.Stat(fs_name);
  if (!kind) {
    net::WriteNotFound(w);
    return;
  }
  // Canonical forms: a directory ends in "/", a file does not.
  bool slash = url.back() == '/';
  // The slash matters because browsers resolve relative links against the last one: a page at
  // "/assets" would look for its files in "/". The target is relative as well, so "/assets" goes
  // to "assets/".
  if (*kind == Tree::Kind::kDir && !slash) {
    Redirect(w, r, EscapeRelativePath(std::string(BaseName(url)) + "/"));
    return;
  }
  if (*kind == Tree::Kind::kFile && slash) {
    // From "/a/b.js/" the step up leads to "/a/", so "../b.js" names the file without its slash.
    Redirect(w, r, "../" + EscapeRelativePath(BaseName(url)));
    return;
  }
  if (*kind == Tree::Kind::kFile) {
    // The pointer is dereferenced unchecked, relying on `Stat` having just reported a file under
    // the same name.
    ServeFile(w, r, BaseName(fs_name), *tree.ReadFile(fs_name));
    return;
  }
  // The root has no prefix to join: "." gives "index.html", "assets" gives "assets/index.html".
  std::string index = (fs_name == "." ? std::string() : fs_name + "/") + std::string(kIndexPage);
  if (const std::string_view* page = tree.ReadFile(index)) {
    ServeFile(w, r, kIndexPage, *page);
    return;
  }
  ServeListing(w, tree, fs_name);
}

bool StartsWithFold(std::string_view data, std::string_view sig) {
  // Keeps the loop's index inside `data`, which may be shorter than the signature.
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (Lower(data[i]) != Lower(sig[i])) return false;
  }
  return true;
}

}  // namespace

// The returned handler shares ownership of the tree, so the views taken from it stay usable while
// a request is served. `root` must not be null.
net::Handler FileServer(std::shared_ptr<const Tree> root) {
  return [root = std::move(root)](net::ResponseWriter& w, net::Request& r) { Serve(*root, w, r); };
}

// Resolves the path purely as text, without looking at the tree. "//servers//x/" becomes
// "/servers/x"; since the trailing slash is lost, `Serve` takes that from the original path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t start = 0;
  // `<=` admits one last round with an empty element when the path ends in "/"; it is skipped, and
  // `start` then passes the end.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(start, slash - start);
    start = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." removes the element before it, so "/a/../b" is "/b". With nothing to remove, a rooted
      // path drops it ("/../a" is "/a") and a relative one keeps it ("../a").
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out.append(elems[i]);
  }
  return out.empty() ? "." : out;
}

// Uses the last extension in any letter case, so "app.min.JS" is looked up as ".js". An empty
// result means unknown and makes `ServeFile` inspect the content.
std::string_view ContentTypeByExtension(std::string_view file_name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = file_name.rfind('.');
  size_t slash = file_name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  std::string ext;
  for (char c : file_name.substr(dot)) ext += Lower(c);
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

// Tests run from specific to general: markup, signatures, then a scan for binary bytes. Some
// answer is always given, and empty data ends as plain text.
std::string_view DetectContentType(std::string_view data) {
  constexpr size_t kSniffLen = 512;
  data = data.substr(0, std::min(data.size(), kSniffLen));

  // Markup may follow leading white space.
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\f' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHTMLTags) {
    // The tag must end there: "<B>" or "<B " is bold, "<BR" is not "<B".
    if (StartsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length of literals with zero bytes. Built from a plain pointer,
  // "\x00\x00\x01\x00" would end at its first byte and become an empty prefix that matches
  // everything.
  static constexpr Magic kMagic[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length check comes first so that
  // all six characters from offset 8 exist.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text, and so are
    // bytes from 0x80 up, which keeps UTF-8 from counting as binary.
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace brimoth::console

// The server's response writer (internal to src/net): what a handler writes is buffered whole
// (status, fields, body) and serialised once the handler is done, into one reused buffer that
// leaves with one write: the library's response object would allocate for every field. The
// framing is the server's own: a handler's Content-Length stands only for a HEAD answer
// without a body, its Transfer-Encoding and Connection never, and a field that is no token is
// dropped. Taking the connection (for a WebSocket) goes through the connection that owns the
// request.
#pragma once

#include <boost/beast/http/status.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "src/net/http.hpp"
#include "src/net/internal/text.hpp"

namespace brimoth::net::detail {

// One request while its handler runs (see conn.hpp).
struct Exchange;

// Records what the handler writes as any RecordingWriter does, and can hand the connection over.
class Writer final : public RecordingWriter {
 public:
  explicit Writer(Exchange& ex) : ex_(ex) {}
  std::unique_ptr<Upgraded> TakeConnection() override;

 private:
  Exchange& ex_;
};

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

inline void StatusLine(std::string& out, unsigned version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (!reason.starts_with('<')) out += reason;
  out += "\r\n";
}

// Line breaks in a response header value would split the response; they become blanks.
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

// Appends the answer `w` holds to `out`, for a request of HTTP `version` (10 or 11), `head` for
// a HEAD request; `keep` says whether the connection goes on after it.
inline void AppendAnswer(std::string& out, const Writer& w, unsigned version, bool head,
                         bool keep) {
  int status = w.StatusCode() == 0 ? 200 : w.StatusCode();
  if (status < 100 || status > 999) status = 500;
  bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  // A HEAD handler may state the length a GET would have.
  bool own_length = head && w.body().empty() && w.headers().Has("Content-Length");
  StatusLine(out, version, status);
  for (const auto& f : w.headers().Fields()) {
    if (!IsToken(f.name) || EqualsFold(f.name, "Transfer-Encoding") ||
        EqualsFold(f.name, "Connection")) {
      continue;
    }
    if (EqualsFold(f.name, "Content-Length") && !own_length) continue;
    AppendField(out, f.name, f.value);
  }
  if (!no_body && !own_length) {
    AppendField(out, "Content-Length", std::to_string(w.body().size()));
  }
  if (keep && version == 10) AppendField(out, "Connection", "keep-alive");
  if (!keep && version >= 11) AppendField(out, "Connection", "close");
  out += "\r\n";
  if (!no_body && !head) out += w.body();
}

// Appends the server's own fixed answer (`status` with `text` as its plain-text body), after
// which the connection closes.
inline void AppendRejection(std::string& out, int status, std::string_view text) {
  StatusLine(out, 11, status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Content-Length", std::to_string(text.size()));
  AppendField(out, "Connection", "close");
  out += "\r\n";
  out += text;
}

}  // namespace brimoth::net::detail

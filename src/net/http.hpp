// The handler model every service is written in: a Request, a ResponseWriter, and Handlers and
// Middleware over them. Handlers never see the HTTP library's types.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/context.hpp"

namespace brimoth::net {

// Header fields in the order received, names kept as sent (underscores included), every
// repeated field kept. Lookups ignore ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Bodies are kept up to this size (1 MiB); a longer body is cut here and `body_truncated` is
// set, so a service that refuses longer bodies can tell "too long" from "exactly at the limit",
// and one that reads a body through the limit decodes what was kept.
inline constexpr std::size_t kMaxKeptBody = 1u << 20;

struct Request {
  std::string method;     // exactly as sent
  std::string target;     // the raw request target
  std::string path;       // the decoded path
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // after "?", undecoded
  Headers headers;
  std::string host;  // the Host header
  std::string body;
  bool body_truncated = false;  // more than kMaxKeptBody bytes were sent
  std::string remote_addr;      // "ip:port" of the TCP peer ("[v6]:port" for IPv6)
  std::string peer_ip;          // the peer's canonical address text (IPv4-mapped shown as IPv4)
  Context ctx = Context::Background();

  // Route parameters set by the router: {name} segments and "*" for a trailing catch-all.
  std::vector<std::pair<std::string, std::string>> params;
  // The pattern of the innermost route matched so far ("" before any), as registered: what a
  // log record may name instead of the path, which can carry codes and tokens.
  std::string_view route;
  std::string_view Param(std::string_view name) const;

  // Per-request values set by middleware, one slot per type.
  template <class T>
  void SetValue(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* Value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A taken-over connection for a WebSocket upgrade; the server's implementation holds the socket
// and the parsed request.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call counts; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // The first Write without WriteHeader means 200.
  virtual void Write(std::string_view data) = 0;
  virtual int StatusCode() const = 0;  // 0 until WriteHeader or Write
  // Takes the connection (socket and parsed request) for a WebSocket upgrade; the server then
  // forgets it. Null when this writer cannot hand over (for example in unit tests).
  virtual std::unique_ptr<Upgraded> TakeConnection() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A ResponseWriter that only records, for tests and for handlers that run another handler
// inside themselves; the server's own writer records the same way until the handler is done.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int StatusCode() const override { return status_; }

  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Runs `handler` on a bare request for `path` (no headers, no body) and returns what it wrote;
// for tests and for handlers that probe another handler.
inline RecordingWriter ServeRecorded(const Handler& handler, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.target = std::move(path);
  RecordingWriter w;
  handler(w, r);
  return w;
}

}  // namespace brimoth::net

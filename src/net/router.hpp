// A request router over a segment trie. Patterns are made of literal segments, `{name}`
// parameter segments and an optional trailing `*` that takes the rest of the path. Among the
// patterns that match a path, a literal segment wins over a parameter and a parameter over a
// catch-all; when a preferred branch fails further down, matching backtracks to the next one.
//
// A Router is itself a Handler (copies share one route table), so routers mount inside each
// other. Routes are registered on one thread before serving; serving only reads the table.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/net/http.hpp"

namespace brimoth::net {

// The methods the router knows. A request with any other method is answered 405 without an
// `Allow` header, whatever its path.
bool IsKnownMethod(std::string_view method);

// The plain-text 404 answer of routers: "404 page not found\n", text/plain, nosniff.
void WriteNotFound(ResponseWriter& w);
// The routers' default handlers. The 405 handler answers an empty body; the router sets the
// `Allow` header (when there is one to name) before calling it.
void DefaultNotFound(ResponseWriter& w, Request& r);
void DefaultMethodNotAllowed(ResponseWriter& w, Request& r);

// The part of the path a router matches on. A router mounted with Mount sees the path below its
// prefix (always starting with "/"); otherwise it sees Request::path.
struct RoutePath {
  std::string path;
};

class Router;

// One route of a router's table: its pattern as registered, and its method ("" when the route
// takes every method).
struct RouteInfo {
  std::string method;
  std::string pattern;
  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

// Which requests a handler answers without ever blocking (see ServerOptions::never_blocks).
using BlockTest = std::function<bool(const Request&)>;

// Registers routes on a router with route-level middleware, which runs only after a match.
class RouteGroup {
 public:
  RouteGroup With(std::vector<Middleware> mws) const;
  // A registrar whose routes are declared never to block, for every request or only for those
  // `when` accepts (so a route that answers some requests from memory and sends the rest to
  // storage can say which are which). The declaration covers the route's middleware too.
  RouteGroup NeverBlocking(BlockTest when = nullptr) const;

  // Every method, known or registered later; replaces whatever the pattern had.
  void Handle(std::string_view pattern, Handler h) const;
  // One method; replaces that method's handler for the pattern.
  void Handle(std::string_view method, std::string_view pattern, Handler h) const;
  void Get(std::string_view pattern, Handler h) const { Handle("GET", pattern, std::move(h)); }
  void Head(std::string_view pattern, Handler h) const { Handle("HEAD", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) const { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) const { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) const { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) const {
    Handle("DELETE", pattern, std::move(h));
  }
  void Options(std::string_view pattern, Handler h) const {
    Handle("OPTIONS", pattern, std::move(h));
  }

 private:
  friend class Router;
  struct Impl;
  RouteGroup(std::shared_ptr<Impl> impl, std::vector<Middleware> mws, BlockTest never_blocks = {})
      : impl_(std::move(impl)), mws_(std::move(mws)), never_blocks_(std::move(never_blocks)) {}
  Handler Wrap(Handler h) const;

  std::shared_ptr<Impl> impl_;
  std::vector<Middleware> mws_;
  BlockTest never_blocks_;  // empty: the routes may block
};

class Router {
 public:
  Router();

  // Middleware around the whole router: it runs before matching, so also for unmatched paths
  // and 405 answers. Applied in the order added (the first is outermost).
  void Use(Middleware mw);

  // A registrar whose routes run `mws` (first outermost) after matching.
  RouteGroup With(std::vector<Middleware> mws) const;
  // A registrar whose routes are declared never to block (see RouteGroup::NeverBlocking).
  RouteGroup NeverBlocking(BlockTest when = nullptr) const {
    return Group().NeverBlocking(std::move(when));
  }

  void Handle(std::string_view pattern, Handler h) { Group().Handle(pattern, std::move(h)); }
  void Handle(std::string_view method, std::string_view pattern, Handler h) {
    Group().Handle(method, pattern, std::move(h));
  }
  void Get(std::string_view pattern, Handler h) { Group().Get(pattern, std::move(h)); }
  void Head(std::string_view pattern, Handler h) { Group().Head(pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Group().Post(pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Group().Put(pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Group().Patch(pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Group().Delete(pattern, std::move(h)); }
  void Options(std::string_view pattern, Handler h) { Group().Options(pattern, std::move(h)); }

  // Sends `prefix` and everything below "prefix/" (every method) to `h`, which sees the rest of
  // the path through RoutePath: "/" for the prefix itself, "/x/y" for "prefix/x/y".
  void Mount(std::string_view prefix, Handler h);

  // The fallbacks for unmatched paths and for methods a path lacks (or that are unknown). The
  // defaults never block; one set here is taken to block unless `never_blocks` says otherwise.
  void NotFound(Handler h, bool never_blocks = false);
  void MethodNotAllowed(Handler h, bool never_blocks = false);

  // Whether the handler this router would run for `r` is declared never to block: a route
  // registered through NeverBlocking (whose test accepts `r`), or a fallback that never blocks.
  // A router with middleware added by Use, or a route that mounts another router, is taken to
  // block. Made to serve as ServerOptions::never_blocks; it matches as serving does.
  bool NeverBlocks(const Request& r) const;

  // The routes the table holds now, each once: a route replaced by a later registration is
  // listed as it was last registered, and a mount as the every-method routes it adds ("prefix"
  // and "prefix/*"). The order is the table's (stable, but not the order of registration). For
  // checks that a route table above this one reaches every route.
  std::vector<RouteInfo> Routes() const;

  void operator()(ResponseWriter& w, Request& r) const;
  void Serve(ResponseWriter& w, Request& r) const { (*this)(w, r); }

 private:
  RouteGroup Group() const { return RouteGroup(impl_, {}); }
  std::shared_ptr<RouteGroup::Impl> impl_;
};

}  // namespace brimoth::net

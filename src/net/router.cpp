/*
 * Stores handlers in a trie keyed by path segment and serves requests by walking it. Registration
 * wraps a handler in its group's middleware and hands it to Impl::Add; a Router, its copies and
 * its groups share one Impl. Serving enters through `entry`, the Use chain, which ends in Route.
 * Route and NeverBlocks both go through Resolve, so they agree on what a request runs. A mount
 * passes the rest of the path to the inner handler as a RoutePath value on the request.
 */
#include "src/net/router.hpp"

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace brimoth::net {

namespace {

// In the order the `Allow` header lists them.
constexpr std::array<std::string_view, 10> kKnownMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE", "QUERY"};

// A malformed pattern is a programming error found at start-up, so it stops the process
// instead of silently never matching.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "router: bad pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

struct Endpoint {
  Handler handler;
  // Kept per endpoint and not per node, because GET "/b/{id}" and DELETE "/b/{key}" share one node
  // but name the value differently.
  std::vector<std::string> param_names;  // one per {name} segment, in order
  std::string pattern;                   // as registered
  BlockTest never_blocks;                // empty: the handler may block
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;  // a leaf: "*" is always the last segment
  std::optional<Endpoint> any;
  // An entry added after `any` was set stands beside it and wins for its own method, since For
  // looks here first.
  std::vector<std::pair<std::string, Endpoint>> methods;

  bool HasEndpoints() const { return any.has_value() || !methods.empty(); }
  const Endpoint* For(std::string_view method) const {
    for (const auto& [m, e] : methods) {
      if (m == method) return &e;
    }
    return any ? &*any : nullptr;
  }
};

struct Segment {
  std::string_view text;
  size_t offset;  // where the segment starts in the path
};

// Held inline for the paths a server sees, so a request is matched without an allocation
// (it is matched twice when the server asks whether it blocks).
using Segments = boost::container::small_vector<Segment, 12>;

// "/a/b/" -> {"a", "b", ""}; the path must start with "/".
void SplitPath(std::string_view path, Segments& out) {
  // Skips the leading slash. "/" yields one empty segment, so the result is never empty, which Add
  // relies on when it reads segs.back().
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back({path.substr(start), start});
      return;
    }
    out.push_back({path.substr(start, slash - start), start});
    start = slash + 1;
  }
}

struct Match {
  const Endpoint* endpoint = nullptr;
  // Views into the matched path, in the order the walk took them; they pair by index with
  // Endpoint::param_names.
  boost::container::small_vector<std::string_view, 4> values;
  // The first path-matching node that lacked the method, for the 405 answer.
  const Node* method_miss = nullptr;
};

class Matcher {
 public:
  Matcher(std::string_view path, std::string_view method, const Segments& segs)
      : path_(path), method_(method), segs_(segs) {}

  bool Find(const Node& node, size_t i, Match& m) {
    if (i == segs_.size()) return Accept(node, m);
    const Segment& seg = segs_[i];
    if (auto it = node.literals.find(seg.text); it != node.literals.end()) {
      if (Find(*it->second, i + 1, m)) return true;
    }
    if (node.param && !seg.text.empty()) {
      m.values.push_back(seg.text);
      if (Find(*node.param, i + 1, m)) return true;
      m.values.pop_back();
    }
    if (node.catch_all) {
      // The value runs from this segment to the end of the path, slashes included: in
      // "/enroll/a/b" the segment "a" has offset 8, which gives "a/b".
      m.values.push_back(path_.substr(seg.offset));
      if (Accept(*node.catch_all, m)) return true;
      m.values.pop_back();
    }
    return false;
  }

 private:
  bool Accept(const Node& node, Match& m) {
    // A node that is only a step towards longer patterns is no method miss, so stopping there can
    // lead to a 404 but not a 405.
    if (!node.HasEndpoints()) return false;
    if (const Endpoint* e = node.For(method_)) {
      m.endpoint = e;
      return true;
    }
    // Returning false lets the search go on, so a less preferred route that has the method can
    // still serve the request. The miss matters only when the whole search fails.
    if (m.method_miss == nullptr) m.method_miss = &node;
    return false;
  }

  std::string_view path_;
  std::string_view method_;
  const Segments& segs_;
};

std::string AllowValue(const Node& node) {
  std::string out;
  // Going through the known methods on the outside fixes the order whatever the order of
  // registration; a registered method outside that list is not named.
  for (std::string_view known : kKnownMethods) {
    for (const auto& [m, e] : node.methods) {
      if (m != known) continue;
      if (!out.empty()) out += ", ";
      out += m;
    }
  }
  return out;
}

// Every endpoint at and below `node`: the node's own, then its literal children in key order,
// its parameter child and its catch-all.
void ListRoutes(const Node& node, std::vector<RouteInfo>& out) {
  if (node.any) out.push_back({"", node.any->pattern});
  for (const auto& [m, e] : node.methods) out.push_back({m, e.pattern});
  for (const auto& [text, child] : node.literals) ListRoutes(*child, out);
  if (node.param) ListRoutes(*node.param, out);
  if (node.catch_all) ListRoutes(*node.catch_all, out);
}

void SetParam(Request& r, std::string_view name, std::string_view value) {
  // An existing name is overwritten, so an inner router's "*" replaces the one its mount left,
  // while parameters with other names stay visible.
  for (auto& [k, v] : r.params) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  r.params.emplace_back(std::string(name), std::string(value));
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
  for (std::string_view m : kKnownMethods) {
    if (m == method) return true;
  }
  return false;
}

void WriteNotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void DefaultNotFound(ResponseWriter& w, Request&) { WriteNotFound(w); }

void DefaultMethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

struct RouteGroup::Impl {
  Node root;
  std::vector<Middleware> use;
  Handler entry;  // the `use` chain around Route
  Handler not_found = DefaultNotFound;
  Handler method_not_allowed = DefaultMethodNotAllowed;
  bool not_found_never_blocks = true;
  bool method_not_allowed_never_blocks = true;

  enum class Outcome { kEndpoint, kNotFound, kMethodNotAllowed };

  // Wraps from the last middleware to the first, which leaves the first outermost. The chain is
  // built afresh after each Use, so earlier middleware functions are called again. The innermost
  // lambda holds a plain `this`: Impl owns `entry`, and a shared_ptr there would keep Impl alive
  // for good. It reads the trie at call time, so new routes need no rebuild.
  void Rebuild() {
    Handler h = [this](ResponseWriter& w, Request& r) { Route(w, r); };
    for (auto it = use.rbegin(); it != use.rend(); ++it) h = (*it)(std::move(h));
    entry = std::move(h);
  }

  // Walks the pattern, creates the nodes it lacks and puts the endpoint on the last one.
  // Replacement goes by node and method, so GET "/b/{key}" replaces GET "/b/{id}".
  void Add(std::optional<std::string_view> method, std::string_view pattern, Handler h,
           BlockTest never_blocks = {}) {
    if (pattern.empty() || pattern.front() != '/') BadPattern(pattern, "must start with /");
    Segments segs;
    SplitPath(pattern, segs);
    Node* node = &root;
    std::vector<std::string> names;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i].text;
      if (s == "*") {
        // Find accepts at a catch-all node without descending, so segments below it could not
        // match.
        if (i + 1 != segs.size()) BadPattern(pattern, "* must be the last segment");
        if (!node->catch_all) node->catch_all = std::make_unique<Node>();
        node = node->catch_all.get();
      } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string_view name = s.substr(1, s.size() - 2);
        if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
          BadPattern(pattern, "bad parameter name");
        }
        names.emplace_back(name);
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        if (s.find_first_of("{}*") != std::string_view::npos) {
          BadPattern(pattern, "{, } and * only as whole segments");
        }
        auto it = node->literals.find(s);
        if (it == node->literals.end()) {
          it = node->literals.emplace(std::string(s), std::make_unique<Node>()).first;
        }
        node = it->second.get();
      }
    }
    if (segs.back().text == "*") names.emplace_back("*");
    Endpoint e{std::move(h), std::move(names), std::string(pattern), std::move(never_blocks)};
    if (!method) {
      // Without this, earlier single-method endpoints would still win over `any` in For.
      node->methods.clear();
      node->any = std::move(e);
      return;
    }
    for (auto& [m, existing] : node->methods) {
      if (m == *method) {
        existing = std::move(e);
        return;
      }
    }
    node->methods.emplace_back(std::string(*method), std::move(e));
  }

  // What serving `r` runs; `m` holds the endpoint (or the node that lacked the method), with
  // views into the request's path.
  Outcome Resolve(const Request& r, Match& m) const {
    if (!IsKnownMethod(r.method)) return Outcome::kMethodNotAllowed;
    const RoutePath* mounted = r.Value<RoutePath>();
    std::string_view path = mounted ? std::string_view(mounted->path) : std::string_view(r.path);
    // SplitPath starts at index 1, and substr(1) on an empty view would throw.
    if (path.empty() || path.front() != '/') return Outcome::kNotFound;
    Segments segs;
    SplitPath(path, segs);
    Matcher matcher(path, r.method, segs);
    if (matcher.Find(root, 0, m)) return Outcome::kEndpoint;
    return m.method_miss != nullptr ? Outcome::kMethodNotAllowed : Outcome::kNotFound;
  }

  bool NeverBlocks(const Request& r) const {
    // Use middleware runs before matching and carries no declaration, so no route's test can speak
    // for it.
    if (!use.empty()) return false;
    Match m;
    switch (Resolve(r, m)) {
      case Outcome::kNotFound:
        return not_found_never_blocks;
      case Outcome::kMethodNotAllowed:
        return method_not_allowed_never_blocks;
      case Outcome::kEndpoint:
        break;
    }
    const BlockTest& test = m.endpoint->never_blocks;
    // An empty test means nothing was declared; calling it would throw.
    return test && test(r);
  }

  void Route(ResponseWriter& w, Request& r) const {
    Match m;
    switch (Resolve(r, m)) {
      case Outcome::kNotFound:
        not_found(w, r);
        return;
      case Outcome::kMethodNotAllowed:
        // An unknown method is turned away before the search, so there is no node to take an
        // `Allow` list from.
        if (m.method_miss != nullptr) {
          std::string allow = AllowValue(*m.method_miss);
          if (!allow.empty()) w.Header().Set("Allow", std::move(allow));
        }
        method_not_allowed(w, r);
        return;
      case Outcome::kEndpoint:
        break;
    }
    const Endpoint& e = *m.endpoint;
    // The values are copied into the request before the handler runs, because a mount's handler
    // reads "*" from there and sets a new RoutePath, while the views may point into the current
    // one.
    for (size_t i = 0; i < e.param_names.size() && i < m.values.size(); ++i) {
      SetParam(r, e.param_names[i], m.values[i]);
    }
    // When a mounted router matches too, it assigns this again, so the pattern left is the inner
    // one, without the mount prefix.
    r.route = e.pattern;
    e.handler(w, r);
  }
};

Handler RouteGroup::Wrap(Handler h) const {
  for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

RouteGroup RouteGroup::With(std::vector<Middleware> mws) const {
  std::vector<Middleware> all = mws_;
  // The new middleware goes after the group's own, so that of an earlier With stays outside. The
  // group itself is unchanged, and its never-blocks test carries over.
  all.insert(all.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return RouteGroup(impl_, std::move(all), never_blocks_);
}

RouteGroup RouteGroup::NeverBlocking(BlockTest when) const {
  // An empty BlockTest means "may block", so the default has to become a test that accepts
  // everything.
  if (!when) when = [](const Request&) { return true; };
  return RouteGroup(impl_, mws_, std::move(when));
}

void RouteGroup::Handle(std::string_view pattern, Handler h) const {
  impl_->Add(std::nullopt, pattern, Wrap(std::move(h)), never_blocks_);
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  impl_->Add(method, pattern, Wrap(std::move(h)), never_blocks_);
}

// Builds `entry` at once, so a router is callable before the first Use.
Router::Router() : impl_(std::make_shared<RouteGroup::Impl>()) { impl_->Rebuild(); }

void Router::Use(Middleware mw) {
  impl_->use.push_back(std::move(mw));
  impl_->Rebuild();
}

RouteGroup Router::With(std::vector<Middleware> mws) const {
  return RouteGroup(impl_, std::move(mws));
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both routes call one handler object, so state inside it is shared between them.
  auto shared = std::make_shared<Handler>(std::move(h));
  if (!base.empty()) {
    impl_->Add(std::nullopt, base, [shared](ResponseWriter& w, Request& r) {
      r.SetValue(RoutePath{"/"});
      (*shared)(w, r);
    });
  }
  impl_->Add(std::nullopt, base + "/*", [shared](ResponseWriter& w, Request& r) {
    // Route has already stored "*": for "/api/items/9" it is "items/9" and the inner path becomes
    // "/items/9"; for "/api/" it is empty and gives "/".
    r.SetValue(RoutePath{"/" + std::string(r.Param("*"))});
    (*shared)(w, r);
  });
}

void Router::NotFound(Handler h, bool never_blocks) {
  impl_->not_found = std::move(h);
  impl_->not_found_never_blocks = never_blocks;
}

void Router::MethodNotAllowed(Handler h, bool never_blocks) {
  impl_->method_not_allowed = std::move(h);
  impl_->method_not_allowed_never_blocks = never_blocks;
}

bool Router::NeverBlocks(const Request& r) const { return impl_->NeverBlocks(r); }

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  ListRoutes(impl_->root, out);
  return out;
}

void Router::operator()(ResponseWriter& w, Request& r) const { impl_->entry(w, r); }

}  // namespace brimoth::net

#include "src/net/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimoth::net {
namespace {

// A handler that answers its name and the route parameters, e.g. "lit id=7 *=a/b".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

struct Answer {
  int status;
  std::string body;
  std::vector<std::string> allow;
  std::string content_type;
};

Answer Call(const Handler& h, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  RecordingWriter w;
  h(w, r);
  std::vector<std::string> allow;
  for (auto v : w.headers().Values("Allow")) allow.emplace_back(v);
  return {w.StatusCode(), w.body(), std::move(allow), std::string(w.headers().Get("Content-Type"))};
}

TEST(Router, MatchPrecedenceAndBacktracking) {
  Router r;
  r.Handle("/workspaces/*", Named("ws-rest"));
  r.Handle("/workspaces/{ws}/devices", Named("devices"));
  r.Handle("/workspaces/mine/devices", Named("mine"));
  r.Handle("/a/{x}/c", Named("param-c"));
  r.Handle("/a/b/d", Named("lit-d"));
  r.Handle("/enroll/*", Named("enroll"));
  r.Handle("/", Named("root"));
  r.Handle("/trail/", Named("trail-slash"));
  r.Handle("/p/{a}/{b}", Named("two"));

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/workspaces/mine/devices", 200, "mine"},
      {"/workspaces/w_1/devices", 200, "devices ws=w_1"},
      {"/workspaces/w_1/other", 200, "ws-rest *=w_1/other"},
      {"/workspaces/w_1/devices/x", 200, "ws-rest *=w_1/devices/x"},
      {"/workspaces/", 200, "ws-rest *="},
      {"/workspaces", 404, "404 page not found\n"},
      // /a/b/c: the literal "b" branch fails at "c", so matching backtracks to {x}.
      {"/a/b/c", 200, "param-c x=b"},
      {"/a/b/d", 200, "lit-d"},
      {"/a//c", 404, "404 page not found\n"},  // a parameter never matches an empty segment
      {"/enroll/", 200, "enroll *="},
      {"/enroll/a/b%2F", 200, "enroll *=a/b%2F"},
      {"/enroll", 404, "404 page not found\n"},
      {"/", 200, "root"},
      {"/trail/", 200, "trail-slash"},
      {"/trail", 404, "404 page not found\n"},
      {"/p/1/2", 200, "two a=1 b=2"},
      {"", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(r, "GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  Answer nf = Call(r, "GET", "/nothing");
  EXPECT_EQ(nf.content_type, "text/plain; charset=utf-8");
}

TEST(Router, RegisteringAgainReplaces) {
  Router r;
  r.Handle("/x/*", Named("first"));
  r.Handle("/x/*", Named("second"));
  r.Get("/y", Named("get1"));
  r.Get("/y", Named("get2"));
  r.Post("/z", Named("post"));
  r.Handle("/z", Named("all"));  // an all-methods registration replaces the POST one
  EXPECT_EQ(Call(r, "GET", "/x/1").body, "second *=1");
  EXPECT_EQ(Call(r, "GET", "/y").body, "get2");
  EXPECT_EQ(Call(r, "POST", "/z").body, "all");
  EXPECT_EQ(Call(r, "DELETE", "/z").body, "all");
}

TEST(Router, MethodRules) {
  Router r;
  r.Get("/healthz", Named("health"));
  r.Post("/multi", Named("post"));
  r.Put("/multi", Named("put"));
  r.Handle("/all", Named("all"));
  // A path that matches a parameter route without the method, and a catch-all route with it:
  // the catch-all serves it.
  r.Get("/m/{id}", Named("m-get"));
  r.Handle("/m/*", Named("m-rest"));

  struct Case {
    std::string method, path;
    int status;
    std::vector<std::string> allow;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, {}, "health"},
      {"HEAD", "/healthz", 405, {"GET"}, ""},
      {"POST", "/healthz", 405, {"GET"}, ""},
      {"GET", "/multi", 405, {"POST, PUT"}, ""},
      {"QUERY", "/all", 200, {}, "all"},
      {"TRACE", "/all", 200, {}, "all"},
      {"FOO", "/all", 405, {}, ""},
      {"FOO", "/healthz", 405, {}, ""},
      {"FOO", "/unmatched", 405, {}, ""},
      {"get", "/healthz", 405, {}, ""},  // methods are case-sensitive
      {"POST", "/m/7", 200, {}, "m-rest *=7"},
      {"GET", "/m/7", 200, {}, "m-get id=7"},
  };
  for (const auto& c : cases) {
    Answer a = Call(r, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, MiddlewareOrderAndScope) {
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  };
  Router r;
  r.Use(mark("outer1"));
  r.Use(mark("outer2"));
  r.With({mark("route1"), mark("route2")}).Get("/a", [&trace](ResponseWriter& w, Request&) {
    trace.push_back("handler");
    w.WriteHeader(204);
  });
  r.With({mark("route1")}).With({mark("route2")}).Get("/b", Named("b"));
  r.Get("/plain", Named("plain"));

  Call(r, "GET", "/a");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer1", "outer2", "route1", "route2", "handler"}));
  trace.clear();
  Call(r, "GET", "/b");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer1", "outer2", "route1", "route2"}));
  trace.clear();
  // Router-level middleware also sees unmatched paths, 405s and unknown methods; route-level
  // middleware does not.
  EXPECT_EQ(Call(r, "GET", "/none").status, 404);
  EXPECT_EQ(Call(r, "POST", "/a").status, 405);
  EXPECT_EQ(Call(r, "FOO", "/a").status, 405);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer1", "outer2", "outer1", "outer2", "outer1", "outer2"}));

  // A middleware may answer without calling on.
  Router guarded;
  guarded.Use(
      [](Handler) -> Handler { return [](ResponseWriter& w, Request&) { w.WriteHeader(429); }; });
  guarded.Get("/a", Named("a"));
  EXPECT_EQ(Call(guarded, "GET", "/a").status, 429);
}

TEST(Router, MountedSubRouters) {
  Router sub;
  sub.Get("/", Named("sub-root"));
  sub.Get("/items/{id}", Named("item"));
  Router outer;
  outer.Mount("/api/", sub);
  outer.Handle("/direct/*", sub);  // not mounted: the sub-router sees the whole path
  outer.NotFound([](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    w.Write("outer-404");
  });

  EXPECT_EQ(Call(outer, "GET", "/api").body, "sub-root");
  EXPECT_EQ(Call(outer, "GET", "/api/").body, "sub-root *=");
  EXPECT_EQ(Call(outer, "GET", "/api/items/9").body, "item *=items/9 id=9");
  // Unmatched inside the mount: the sub-router's own plain-text 404, not the outer one.
  Answer inner = Call(outer, "GET", "/api/nope");
  EXPECT_EQ(inner.status, 404);
  EXPECT_EQ(inner.body, "404 page not found\n");
  EXPECT_EQ(Call(outer, "GET", "/apix").body, "outer-404");
  EXPECT_EQ(Call(outer, "GET", "/direct/x").body, "404 page not found\n");
  EXPECT_EQ(Call(outer, "POST", "/api/items/9").status, 405);

  // A copy of a router shares its table, so routes added later are served by the copy.
  Handler copy = sub;
  sub.Get("/late", Named("late"));
  EXPECT_EQ(Call(copy, "GET", "/late").body, "late");
}

// The listing is the table as serving sees it: each route once, as last registered, with the
// routes of every registrar on the router and the two a mount adds.
TEST(Router, RoutesListsTheTable) {
  Router r;
  r.Get("/b/{id}", Named("get"));
  r.Post("/b/{id}", Named("post"));
  r.Get("/b/{id}", Named("get-again"));   // replaces: still one GET
  r.Delete("/b/{key}", Named("delete"));  // the same node under another parameter name
  r.Post("/z", Named("post"));
  r.Handle("/z", Named("all"));  // every method: drops the POST
  r.Handle("/a/*", Named("rest"));
  r.With({}).Put("/a/x", Named("group"));
  r.NeverBlocking().Get("/", Named("root"));
  r.Mount("/api/v1/", Named("mounted"));

  const std::vector<RouteInfo> want = {
      {"GET", "/"},        {"PUT", "/a/x"},        {"", "/a/*"},
      {"", "/api/v1"},     {"", "/api/v1/*"},      {"GET", "/b/{id}"},
      {"POST", "/b/{id}"}, {"DELETE", "/b/{key}"}, {"", "/z"},
  };
  EXPECT_EQ(r.Routes(), want);
  EXPECT_TRUE(Router().Routes().empty());
  // A copy shares the table, and listing changes nothing that serving sees.
  const Router copy = r;
  EXPECT_EQ(copy.Routes(), want);
  EXPECT_EQ(Call(r, "GET", "/b/7").body, "get-again id=7");
  EXPECT_EQ(Call(r, "DELETE", "/b/7").body, "delete key=7");
}

TEST(Router, CustomMethodNotAllowedKeepsAllow) {
  Router r;
  r.Get("/x", Named("x"));
  r.MethodNotAllowed([](ResponseWriter& w, Request&) {
    w.WriteHeader(405);
    w.Write("nope");
  });
  Answer a = Call(r, "DELETE", "/x");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "nope");
  EXPECT_EQ(a.allow, (std::vector<std::string>{"GET"}));
}

// What NeverBlocks says is what serving would run: the matched route's declaration (after
// backtracking), a fallback's, and never a route that mounts or sits behind Use middleware.
TEST(Router, NeverBlocksFollowsTheMatch) {
  Router r;
  const RouteGroup quick = r.NeverBlocking();
  quick.Get("/static/*", Named("static"));
  quick.Get("/a/{x}/c", Named("param-c"));
  r.Get("/a/b/d", Named("lit-d"));
  r.Get("/db", Named("db"));
  quick.Get("/replaced", Named("quick"));
  r.Get("/replaced", Named("slow"));  // registering again replaces the declaration too
  r.NeverBlocking([](const Request& q) { return q.headers.Has("X-Cached"); })
      .With({[](Handler next) { return next; }})
      .Get("/mixed", Named("mixed"));
  r.Mount("/sub", Named("sub"));

  struct Case {
    std::string method, path;
    bool cached;
    bool never_blocks;
  };
  const std::vector<Case> cases = {
      {"GET", "/static/app.js", false, true},
      {"GET", "/a/b/c", false, true},  // the literal "b" fails at "c": the parameter route
      {"GET", "/a/b/d", false, false},
      {"GET", "/db", false, false},
      {"GET", "/replaced", false, false},
      {"GET", "/mixed", false, false},
      {"GET", "/mixed", true, true},
      {"GET", "/sub/x", false, false},
      {"GET", "/nothing", false, true},  // the default 404
      {"POST", "/db", false, true},      // the default 405
      {"FOO", "/db", false, true},
      {"GET", "", false, true},
  };
  auto check = [&](const Router& router, std::string_view stage) {
    for (const auto& c : cases) {
      Request q;
      q.method = c.method;
      q.path = c.path;
      if (c.cached) q.headers.Add("X-Cached", "1");
      bool want = c.never_blocks;
      if (stage == "custom fallbacks" && (c.path == "/nothing" || c.path.empty())) want = false;
      EXPECT_EQ(router.NeverBlocks(q), want) << stage << ": " << c.method << " " << c.path;
    }
  };
  check(r, "defaults");
  // A fallback set without a declaration may block; one declared never to block does not.
  r.NotFound(Named("custom-404"));
  r.MethodNotAllowed(Named("custom-405"), /*never_blocks=*/true);
  check(r, "custom fallbacks");

  Router wrapped;
  wrapped.Use([](Handler next) { return next; });
  wrapped.NeverBlocking().Get("/static", Named("static"));
  Request q;
  q.method = "GET";
  q.path = "/static";
  EXPECT_FALSE(wrapped.NeverBlocks(q));
  q.path = "/nothing";
  EXPECT_FALSE(wrapped.NeverBlocks(q));
}

TEST(RouterDeathTest, MalformedPatternStops) {
  Router r;
  EXPECT_DEATH(r.Handle("/a/*/b", Named("x")), "must be the last segment");
  EXPECT_DEATH(r.Handle("no-slash", Named("x")), "must start with /");
  EXPECT_DEATH(r.Handle("/a{b}", Named("x")), "whole segments");
}

}  // namespace
}  // namespace brimoth::net

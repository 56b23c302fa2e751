/*
 * Runs the console handler over small in-memory trees and over the embedded one, checking the
 * recorded status, headers and body of single requests. The tree decides which branch of `handler`
 * is taken: with a "dist/index.html" file, client-side routes get the index page, and without one
 * the placeholder is served as plain files. The last test has no fixed tree, so it adapts its
 * expectations to what the executable embeds.
 */
#include "src/central/console/console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimoth::console {
namespace {

constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"ko\"><div id=\"app\"></div></html>";
constexpr std::string_view kPlaceholder = "<!doctype html><p>placeholder</p>";

// Holds "dist" and "placeholder" side by side, so an answer equal to `kIndex` also shows that
// "dist" is preferred. "keep.txt" lies outside both.
Tree BuiltTree() {
  return Tree::FromFiles({
      {"dist/index.html", std::string(kIndex)},
      {"dist/assets/app-1a2b.js", "export const a = 1;\n"},
      {"dist/assets/app-3c4d.css", "body{margin:0}"},
      {"placeholder/index.html", std::string(kPlaceholder)},
      {"keep.txt", "marker"},
  });
}

Tree PlaceholderTree() {
  return Tree::FromFiles({
      {"placeholder/index.html", std::string(kPlaceholder)},
      {"keep.txt", "marker"},
  });
}

TEST(ConsoleTest, BuiltConsoleRoutes) {
  auto h = handler(BuiltTree());
  ASSERT_TRUE(h.has_value());
  struct Case {
    std::string method, path;
    int status;
    std::string body;      // checked when not empty
    std::string location;  // checked when not empty
  };
  const std::string index(kIndex);
  // The 404 rows each pin a different rule: "/assets/nested" has no dot, so the assets prefix
  // alone stops the rewrite, while "/favicon.ico" is stopped by its extension. "/assets" escapes
  // both rules but exists as a directory, so it reaches the file server and is redirected.
  // "/a/../servers" cleans to "/servers", which the tree lacks, and so gets the index.
  const Case cases[] = {
      // Client-side routes survive a reload.
      {"GET", "/", 200, index, ""},
      {"GET", "/servers/n_abc", 200, index, ""},
      {"GET", "/cli-auth", 200, index, ""},
      {"GET", "/a/../servers", 200, index, ""},
      {"GET", "//servers//x/", 200, index, ""},
      // Files, and names that look like files, are never rewritten.
      {"GET", "/assets/app-1a2b.js", 200, "export const a = 1;\n", ""},
      {"GET", "/assets/unknown.js", 404, "404 page not found\n", ""},
      {"GET", "/assets/nested", 404, "404 page not found\n", ""},
      {"GET", "/favicon.ico", 404, "404 page not found\n", ""},
      // Only GET and HEAD navigations are rewritten; the file server answers any method.
      {"POST", "/servers", 404, "404 page not found\n", ""},
      {"POST", "/", 200, index, ""},
      {"DELETE", "/assets/app-3c4d.css", 200, "body{margin:0}", ""},
      // Redirects and listings of the file server.
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/assets", 301, "", "assets/"},
      {"GET", "/assets/", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = net::ServeRecorded(*h, c.method, c.path);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(w.headers().Get("Location"), c.location);
    }
    // Checked for every row, so redirects and 404s must leave these headers out too.
    EXPECT_FALSE(w.headers().Has("Last-Modified"));
    EXPECT_FALSE(w.headers().Has("ETag"));
    EXPECT_FALSE(w.headers().Has("Cache-Control"));
  }
}

TEST(ConsoleTest, IndexPageHeaders) {
  auto h = handler(BuiltTree());
  ASSERT_TRUE(h.has_value());
  // The type comes from the name "index.html", not from "/settings", because the rewritten request
  // asks for "/".
  auto get = net::ServeRecorded(*h, "GET", "/settings");
  EXPECT_EQ(get.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.headers().Get("Content-Length"), std::to_string(kIndex.size()));

  // HEAD must announce the length GET would send while the body stays empty.
  auto head = net::ServeRecorded(*h, "HEAD", "/settings");
  EXPECT_EQ(head.StatusCode(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.headers().Get("Content-Length"), std::to_string(kIndex.size()));
}

TEST(ConsoleTest, AssetListing) {
  auto h = handler(BuiltTree());
  ASSERT_TRUE(h.has_value());
  auto w = net::ServeRecorded(*h, "GET", "/assets/");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body().find("<a href=\"app-1a2b.js\">app-1a2b.js</a>"), std::string::npos);
  EXPECT_NE(w.body().find("<a href=\"app-3c4d.css\">app-3c4d.css</a>"), std::string::npos);
}

TEST(ConsoleTest, PlaceholderTree) {
  // A "dist/index.html" that is a directory is no bundle either.
  Tree odd = Tree::Merge(PlaceholderTree(), Tree::FromFiles({{"dist/index.html/x", "x"}}));
  for (const Tree& tree : {PlaceholderTree(), odd}) {
    auto h = handler(tree);
    ASSERT_TRUE(h.has_value());
    auto root = net::ServeRecorded(*h, "GET", "/");
    EXPECT_EQ(root.StatusCode(), 200);
    EXPECT_EQ(root.body(), kPlaceholder);
    // Without a bundle there is no route rewriting, so an unknown path stays a 404 instead of
    // turning into the page.
    EXPECT_EQ(net::ServeRecorded(*h, "GET", "/servers").StatusCode(), 404);
    // The marker is never served.
    EXPECT_EQ(net::ServeRecorded(*h, "GET", "/keep.txt").StatusCode(), 404);
  }
}

TEST(ConsoleTest, EmbeddedTreeServesAPage) {
  auto h = Handler();
  ASSERT_TRUE(h.has_value());
  auto w = net::ServeRecorded(*h, "GET", "/");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  Tree tree = EmbeddedTree();
  if (tree.ReadFile("dist/index.html") == nullptr) {
    EXPECT_NE(w.body().find("<title>brimoth console</title>"), std::string::npos);
    EXPECT_NE(w.body().find(">brimoth console placeholder</div>"), std::string::npos);
  } else {
    EXPECT_EQ(w.body(), *tree.ReadFile("dist/index.html"));
  }
}

}  // namespace
}  // namespace brimoth::console

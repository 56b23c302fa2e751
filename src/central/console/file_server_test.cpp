/*
 * Sends requests through a file server over a small in-memory tree and checks the recorded status,
 * headers and body; the remaining tests run tables of inputs through the content-type and
 * path-cleaning functions. The fixture builds its handler anew for each test, so no test sees
 * another's state. Get turns its arguments into a request, calls the handler directly and returns
 * the recorder, so no socket takes part.
 */
#include "src/central/console/file_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brimoth::console {
namespace {

class FileServerTest : public ::testing::Test {
 protected:
  // "blob" and "notes" have no extension, so their types must come from their bytes. The length 12
  // covers the eight signature bytes and the four dots.
  FileServerTest()
      : server_(FileServer(std::make_shared<const Tree>(Tree::FromFiles({
            {"index.html", "<p>home</p>"},
            {"data.txt", "0123456789"},
            {"empty.txt", ""},
            {"blob", std::string("\x89PNG\r\n\x1a\n....", 12)},
            {"notes", "plain words"},
            {"files/a b&c.txt", "x"},
            {"files/odd:name", "y"},
            {"files/sub/z.js", "z"},
        })))) {}

  // The path goes in as given, with no percent-decoding, and the query is passed separately
  // without its "?".
  net::RecordingWriter Get(std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string query = "", std::string method = "GET") {
    net::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    net::RecordingWriter w;
    server_(w, r);
    return w;
  }

  net::Handler server_;
};

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes= 2-2 ", 206, "2", "bytes 2-2/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", ""},
      {"bytes=x-1", 416, "", ""},
      {"bytes=3", 416, "", ""},
      // Several ranges, or another unit: the whole file.
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = Get("/data.txt", {{"Range", c.range}});
    EXPECT_EQ(w.StatusCode(), c.status);
    // The body of a 416 is not compared, so the empty body in those rows is only a filler.
    if (c.status != 416) {
      EXPECT_EQ(w.body(), c.body);
      EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range);
  }
}

TEST_F(FileServerTest, ConditionalAndEmptyFilesGetTheWholeFile) {
  // Any one of these headers beside Range makes the server ignore the range, whatever the header's
  // value.
  for (const char* h : {"If-Range", "If-None-Match", "If-Modified-Since", "If-Match"}) {
    SCOPED_TRACE(h);
    auto w = Get("/data.txt", {{"Range", "bytes=0-1"}, {h, "\"x\""}});
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.body(), "0123456789");
  }
  // No range fits a file of zero bytes, yet the answer is an empty 200, not a 416.
  auto empty = Get("/empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.StatusCode(), 200);
  EXPECT_EQ(empty.headers().Get("Content-Length"), "0");
}

TEST_F(FileServerTest, RedirectsKeepTheQuery) {
  struct Case {
    std::string path, query, location;
  };
  // Locations are relative to the requested path: "sub/" seen from "/files/sub" leads to
  // "/files/sub/", and "../data.txt" seen from "/data.txt/" leads back to "/data.txt".
  const Case cases[] = {
      {"/files", "", "files/"},          {"/files/sub", "a=1", "sub/?a=1"},
      {"/index.html", "x=y", "./?x=y"},  {"/files/index.html", "", "./"},
      {"/data.txt/", "", "../data.txt"}, {"/files/a b&c.txt/", "", "../a%20b&c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Get(c.path, {}, c.query);
    EXPECT_EQ(w.StatusCode(), 301);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    EXPECT_EQ(w.body(), "");
  }
}

TEST_F(FileServerTest, ListingEscapesNames) {
  auto w = Get("/files/");
  EXPECT_EQ(w.StatusCode(), 200);
  // A link is percent-encoded first and HTML-escaped second, hence "%20" beside "&amp;". The "./"
  // before "odd:name" keeps a browser from reading "odd:" as a URL scheme.
  EXPECT_EQ(w.body(),
            "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n"
            "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"
            "<a href=\"./odd:name\">odd:name</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, ContentTypesAndMisses) {
  EXPECT_EQ(Get("/").headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/files/sub/z.js").headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/blob").headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(Get("/notes").headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/../data.txt").body(), "0123456789");  // cannot climb above the root

  auto miss = Get("/nothing");
  EXPECT_EQ(miss.StatusCode(), 404);
  EXPECT_EQ(miss.body(), "404 page not found\n");
  EXPECT_EQ(miss.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ContentTypeTest, ByExtension) {
  // The dot in "dir.d/noext" belongs to the directory, so it must not count as an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"b.css", "text/css; charset=utf-8"},
      {"c.svg", "image/svg+xml"},
      {"d.woff2", "font/woff2"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"e.unknownext", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeByExtension(name), want) << name;
}

TEST(ContentTypeTest, Sniffing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes inside the data, where a plain C string would end at the first.
  // "<bx" is text because the tag name "b" must be followed by something that ends it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  <!DOCTYPE html><html>"sv, "text/html; charset=utf-8"},
      {"<b>bold</b>"sv, "text/html; charset=utf-8"},
      {"<bx"sv, "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.7"sv, "application/pdf"},
      {"GIF89a..."sv, "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x00\x61\x73\x6D\x01"sv, "application/wasm"},
      {"hello\nworld\t"sv, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
      {""sv, "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

TEST(CleanPathTest, Cases) {
  // A ".." at the root is dropped, but in a relative path it stays once nothing is left to cancel:
  // in "a/../.." the first removes "a" and the second remains.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../..", "/"}, {"a/../..", ".."},   {"../a", "../a"},
      {"/a/b/..", "/a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace brimoth::console

#include "src/central/console/console.hpp"

#include <memory>
#include <string>

#include "src/central/console/file_server.hpp"

namespace brimoth::console {

namespace {

constexpr std::string_view kAssetsPrefix = "/assets/";

// Whether a navigation to `path` is one of the application's own routes rather than a file:
// the last element has no extension, it is not under the assets, and the tree has nothing
// there. The root is never rewritten; it already is the index page.
bool IsClientRoute(std::string_view path, const Tree& root) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.find('.') != std::string_view::npos) return false;
  if (path.starts_with(kAssetsPrefix)) return false;
  std::string name = CleanPath(path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) return false;
  auto kind = root.Stat(name);
  return !kind && kind.error().Is(ErrNotExist);
}

}  // namespace

Tree EmbeddedTree() {
  return Tree::Merge(Tree::FromEmbedded(EmbeddedDist(), "dist/"),
                     Tree::FromEmbedded(EmbeddedPlaceholder(), "placeholder/"));
}

Result<net::Handler> Handler() { return handler(EmbeddedTree()); }

Result<net::Handler> handler(const Tree& tree) {
  std::string_view served = "placeholder";
  auto bundle = tree.Stat("dist/index.html");
  if (bundle) {
    if (*bundle == Tree::Kind::kFile) served = "dist";
  } else if (!bundle.error().Is(ErrNotExist)) {
    return Fail(Error::Wrap("console: stat bundle", bundle.error()));
  }
  auto sub = tree.Sub(served);
  if (!sub) return Fail(Error::Wrap("console: sub embed fs", sub.error()));

  auto root = std::make_shared<const Tree>(std::move(*sub));
  net::Handler files = FileServer(root);
  if (served != "dist") return files;
  return net::Handler([root, files](net::ResponseWriter& w, net::Request& r) {
    if ((r.method == "GET" || r.method == "HEAD") && IsClientRoute(r.path, *root)) {
      net::Request index = r;
      index.path = "/";
      index.raw_path = "/";
      index.target = r.raw_query.empty() ? "/" : "/?" + r.raw_query;
      files(w, index);
      return;
    }
    files(w, r);
  });
}

}  // namespace brimoth::console

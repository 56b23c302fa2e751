// The web console: one request handler over the console bundle built into the executable.
//
// The embedded tree holds the built console under "dist" (when the build has one) and a
// one-page stand-in under "placeholder". A built console is a single-page application, so a
// browser navigation to one of its client-side routes is answered with its index page.
#pragma once

#include <span>

#include "src/base/embed.hpp"
#include "src/base/error.hpp"
#include "src/central/console/tree.hpp"
#include "src/net/http.hpp"

namespace brimoth::console {

// The handler over the embedded tree.
Result<net::Handler> Handler();

// The handler over `tree`: its "dist" when that holds an index.html file, else its
// "placeholder".
Result<net::Handler> handler(const Tree& tree);

// The embedded tree: the bundle under "dist/" and the stand-in page under "placeholder/".
Tree EmbeddedTree();

// The raw embedded files of each part (generated at build time).
std::span<const EmbeddedFile> EmbeddedDist();
std::span<const EmbeddedFile> EmbeddedPlaceholder();

}  // namespace brimoth::console

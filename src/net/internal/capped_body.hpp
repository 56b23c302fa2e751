// The body type the server parses requests into (internal to src/net): it keeps the first
// kMaxKeptBody bytes of a body of any length and notes that more came, so a long body is cut
// rather than refused, and what it keeps grows with what arrives, never with what a header
// announces.
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/net/http.hpp"

namespace brimoth::net::detail {

// Keeps the first kMaxKeptBody bytes of a body of any length and notes that more came. What is
// kept grows in pieces, joined once the body is whole: one string grown with the body would be
// copied at each doubling and leave the smaller copies with the allocator, where a crowd of
// large bodies turns them into memory that no budget sees.
struct CappedBody {
  static constexpr std::size_t kPiece = 64 << 10;

  struct value_type {
    std::string first;              // up to kPiece bytes, grown as they come: most bodies
    std::vector<std::string> rest;  // the pieces after it, each reserved whole
    std::size_t size = 0;
    bool truncated = false;

    std::string Take() {
      if (rest.empty()) return std::move(first);
      std::string all;
      all.reserve(size);
      all += first;
      for (const std::string& piece : rest) all += piece;
      first = {};
      rest.clear();
      return all;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    // Nothing is reserved for the announced length: what is kept grows with what arrives.
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t take = std::min(kMaxKeptBody - v_.size, b.size());
        if (take < b.size()) v_.truncated = true;
        n += b.size();
        while (take > 0) {
          std::string* into = &v_.first;
          if (v_.first.size() == kPiece) {
            if (v_.rest.empty() || v_.rest.back().size() == kPiece) {
              v_.rest.emplace_back().reserve(kPiece);
            }
            into = &v_.rest.back();
          }
          const std::size_t k = std::min(take, kPiece - into->size());
          into->append(p, k);
          p += k;
          take -= k;
          v_.size += k;
        }
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

// The request parser of every connection.
using Parser = boost::beast::http::request_parser<CappedBody>;

}  // namespace brimoth::net::detail

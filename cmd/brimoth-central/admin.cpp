#include "cmd/brimoth-central/admin.hpp"

namespace brimoth::central {

Status RunAdmin(const Context&, std::span<const std::string>, const config::Lookup&) {
  return std::unexpected(Error::New("admin commands are not available yet"));
}

}  // namespace brimoth::central

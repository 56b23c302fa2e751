#include "src/central/auth/errors.hpp"

namespace brimoth::auth {

Error StorageFailure(const Error& cause) {
  return Error::WithCauses("auth: storage failure", {Error::New(cause.LogText())});
}

}  // namespace brimoth::auth

#include "src/central/auth/errors.hpp"

namespace brimoth::auth {

Error StorageFailure() { return Error::New("auth: storage failure"); }

}  // namespace brimoth::auth

// One log record for every server error answer. A handler that answers 500 or above because
// something failed hands the failure to NoteServerError; the middleware around it writes the
// record once the handler has returned. Ordinary refusals (4xx) are not logged.
#pragma once

#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/net/http.hpp"

namespace brimoth::net {

// Around a handler: when the answer's status is 500 or above, writes one ERROR record
// "http server error" with "method", "route" (the pattern of the innermost route matched, never
// the path or query, which carry codes and tokens), "status", and "err" (the noted error with
// its causes) when the handler noted one. A handler that takes the connection over is not
// watched after that.
Middleware LogServerErrors(Logger logger);

// Notes on `r` why the answer to it is a server error; the last note counts. The note is kept on
// the request rather than the writer, so it survives whatever wraps the writer on the way to the
// handler. Without LogServerErrors around the handler nothing reads it.
void NoteServerError(Request& r, const Error& err);

}  // namespace brimoth::net

// The plain library WebSocket echo every relay figure is judged against: written directly on
// the WebSocket library (no net::WebSocket), whole messages back as they came, on the
// connection's own I/O thread of the server that handed it over.
#pragma once

#include "src/net/http.hpp"

namespace brimoth::relaybench {

// Takes the connection of an upgrade request from `w` and echoes on it until the client goes;
// false when the writer cannot hand the connection over.
bool ServePlainEcho(net::ResponseWriter& w);

}  // namespace brimoth::relaybench

// The wire protocol's error values and size bounds, shared by the CBOR codec, the control
// messages and the frames. Errors are compared by identity; their texts are fixed because the
// node agent and the console see the same protocol.
#pragma once

#include <cstddef>

#include "src/base/error.hpp"

namespace brimoth::wire {

inline const Error ErrInvalidCBOR = Error::New("wire: invalid CBOR");
inline const Error ErrUnsupportedValue = Error::New("wire: unsupported CBOR value");
inline const Error ErrFrameTooLarge = Error::New("wire: frame exceeds maximum size");
inline const Error ErrMessageTooLarge = Error::New("wire: message exceeds maximum size");
inline const Error ErrUnknownMessageType = Error::New("wire: unknown message type");
inline const Error ErrUnsupportedProtocol = Error::New("wire: unsupported protocol version");

// The largest frame, type byte and session id included; also the read limit of both sockets.
inline constexpr std::size_t MaxFrameSize = 70000;
// The bound of every CBOR item on the wire: one type byte and the item fit a frame.
inline constexpr std::size_t MaxPayloadSize = MaxFrameSize - 1;

}  // namespace brimoth::wire

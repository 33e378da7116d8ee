// A bidirectional QUIC stream as a bytestream::ByteStream, for the protocols that run on one stream of a
// connection. Errors are the QUIC error texts.
//
// Thread-safety: as the stream's (one owner at a time).
#pragma once

#include <memory>

#include "platform/async/bytestream.hpp"
#include "platform/quic/stream.hpp"

namespace kiv::quic {

std::unique_ptr<bytestream::ByteStream> byte_stream(BiStream bi);

}  // namespace kiv::quic

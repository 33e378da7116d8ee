// Process-wide start-up: SIGPIPE ignored (a peer that went away gives EPIPE, never a signal), the
// diagnostics writer started and libsodium initialised. Children reset SIGPIPE to its default when they
// start.
//
// Thread-safety: safe to call from several threads and more than once; the work is done once.
#pragma once

namespace kiv::platform {

void init();

}  // namespace kiv::platform

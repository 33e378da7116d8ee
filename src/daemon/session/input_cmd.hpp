// The input commands of the session room (registered by session_cmd::room). "input" puts operator input into
// the session named by its id, through the inject floor when a job is running; with an `op_id` it is applied
// at most once (the effect journal, in memory, scope = the session id) and answered with "applied" unless
// `ack` is false. A chunk the full input queue drops fails the command ("input enqueue failed: ..."), so its
// key stays pending and a retry with the same `op_id` is applied. "endpoint-input" puts injected input into
// the first session (lowest id) of an endpoint: as an inject job when the session has a live translation
// program, else raw, and answers "endpoint-injected" with whether such a session exists.
//
// Thread-safety: the handlers run on connection threads, any number at once; each holds the session
// table lock only to copy a session's references.
#pragma once

#include <vector>

#include <tl/expected.hpp>

#include "daemon/broker/connwriter.hpp"
#include "daemon/session/sessionroom.hpp"

namespace kiv::input_cmd {

using broker::ConnWriterRef;
using session_cmd::Result;
using session_cmd::SessionRoom;

Result handle_input(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_endpoint_input(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);

}  // namespace kiv::input_cmd

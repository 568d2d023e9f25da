// The session's payload dispatcher: routes each payload from the technician by its kind byte, in
// this order: video control, clipboard, input, monitor selection, capabilities, file transfer,
// the pointer shape's acknowledgements, then the "ping" probe and the "pong" answers to the
// agent's own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

using payloadFn = std::function<void(std::span<const uint8_t>)>;

// Where payloads go. An absent target drops its kind.
struct dispatchTargets {
  payloadFn video;                  // 0x10…0x22: the sender's HandleControl
  payloadFn clip;                   // "4", "5": the clipboard bridge
  payloadFn input;                  // "0"…"3": the controller
  std::function<void(int)> select;  // "9" of exactly 2 bytes: the index; absent without choice
  payloadFn caps;                   // "C": the capability exchange
  payloadFn files;                  // "F", "G", "H", "I", "L", "M": file transfer and listing
  payloadFn pointer;                // "Q": the pointer shape sender
  payloadFn send;                   // the link's Send, for the "pong" answer
  payloadFn pong;                   // "pong": an answer to the agent's own probe
};

// Routes one payload; anything else, and an empty payload, is ignored.
void dispatchPayload(std::span<const uint8_t> payload, const dispatchTargets& t);

// Takes payloads from recv until it fails (the context's end, the link's close) and routes each.
void dispatchLoop(const std::function<core::Result<std::vector<uint8_t>>()>& recv,
                  const dispatchTargets& t);

}  // namespace qd::agent

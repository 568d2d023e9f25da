// The monitor list payload of a session: the capturer's monitors as the input side's records,
// cut at a monitor boundary so that the payload never exceeds the link's payload size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/capture.h"
#include "input/proto.h"

namespace qd::agent {

// Field by field copies of the capturer's monitor records.
std::vector<input::Monitor> toInputMonitors(const std::vector<capture::MonitorInfo>& mons);

// The "8" payload for these monitors and the selection, holding the longest leading run of
// whole monitor entries that fits in maxPayload bytes (the count byte says how many).
std::vector<uint8_t> monitorPayload(const std::vector<input::Monitor>& mons, int selected,
                                    size_t maxPayload);

}  // namespace qd::agent

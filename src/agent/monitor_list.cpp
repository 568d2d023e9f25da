// Building the monitor list payload within the payload size.
#include "agent/monitor_list.h"

#include <algorithm>
#include <span>

namespace qd::agent {

std::vector<input::Monitor> toInputMonitors(const std::vector<capture::MonitorInfo>& mons) {
  std::vector<input::Monitor> out;
  out.reserve(mons.size());
  for (const auto& m : mons) out.push_back({m.Index, m.Name, m.X, m.Y, m.W, m.H, m.Primary});
  return out;
}

std::vector<uint8_t> monitorPayload(const std::vector<input::Monitor>& mons, int selected,
                                    size_t maxPayload) {
  // Header: kind, selection, count; each entry: index, primary, four 16-bit fields, name length
  // and the name (cut to 255 bytes by the encoder).
  constexpr size_t kHeader = 3, kEntry = 11;
  size_t size = kHeader, n = 0;
  for (const auto& m : mons) {
    size_t entry = kEntry + std::min<size_t>(m.Name.size(), 255);
    if (size + entry > maxPayload) break;
    size += entry;
    ++n;
  }
  return input::MarshalMonitors(std::span(mons.data(), n), selected);
}

}  // namespace qd::agent

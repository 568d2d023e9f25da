// The relay stream's writing side: one task hands queued packets to the WebSocket connection,
// urgent ones first, so that video queued behind a slow socket never delays input or control.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "net/udp.h"
#include "ws/websocket.h"

namespace qd::relay {

// Bulk bytes queued ahead of the socket: beyond it new bulk packets are dropped. About 50 ms at
// 10 Mbit/s, and few enough packets (about 55) that urgent ones overtaking them stay well inside
// the receiver's replay window.
inline constexpr size_t kWriteAhead = 64 * 1024;
// Urgent bytes queued: beyond it Push waits for room (they are never dropped).
inline constexpr size_t kUrgentQueue = 1024 * 1024;

// Push may be called from any number of threads, the rest from any thread. One mutex guards the
// queues and the state; the task writes outside it.
class streamWriter {
 public:
  explicit streamWriter(ws::Conn& conn);  // the connection must outlive the writer
  ~streamWriter();                        // Drain(0) and Join
  streamWriter(const streamWriter&) = delete;
  streamWriter& operator=(const streamWriter&) = delete;

  // Queues one packet. A bulk packet that finds the bulk queue full is dropped (no error: the
  // receiver asks again for what it misses). ErrClosed once draining or after a failed write.
  core::Status Push(std::span<const uint8_t> data, net::Traffic t);
  // Takes no more packets, drops the queued bulk ones and waits until the urgent ones have been
  // written, at most limit.
  void Drain(core::Duration limit);
  // Ends the task; the caller has closed the connection first (which ends a write in progress).
  void Join();

  // How long the oldest bulk packet not yet taken by the socket has waited; zero when none waits.
  core::Duration QueueDelay() const;
  // Bulk packets dropped at the full queue.
  uint64_t Dropped() const;

 private:
  struct pending {
    std::vector<uint8_t> data;
    core::TimePoint queued;
  };
  void writeLoop();

  ws::Conn& conn_;
  mutable std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<pending> urgent_, bulk_;
  size_t urgentBytes_ = 0, bulkBytes_ = 0;
  bool writing_ = false;                    // the task is inside a write
  bool stopped_ = false;                    // draining, or a write failed: Push refuses
  bool ended_ = false;                      // the task leaves
  std::optional<core::TimePoint> inWrite_;  // when the bulk packet being written was queued
  uint64_t dropped_ = 0;
  std::jthread task_;
};

}  // namespace qd::relay

// The sender of the monitor list: one task that sends the newest list up to 4 times, 700 ms
// apart, starting over whenever a new list is asked for. One task for the whole session however
// many selections the technician makes, so that a flood of them cannot pile up tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/payload_conn.h"

namespace qd::agent {

inline constexpr int kMonitorListRepeats = 4;
inline constexpr core::Duration kMonitorListGap = std::chrono::milliseconds(700);

class monitorSender {
 public:
  // build makes the payload at the time of each request; conn must outlive the sender.
  monitorSender(core::Context ctx, core::PayloadConn& conn,
                std::function<std::vector<uint8_t>()> build);
  ~monitorSender();  // waits for the task, which ends with ctx
  monitorSender(const monitorSender&) = delete;
  monitorSender& operator=(const monitorSender&) = delete;

  // Asks for the current list to be sent; never blocks.
  void request();

 private:
  void loop();

  core::Context ctx_;
  core::PayloadConn& conn_;
  std::function<std::vector<uint8_t>()> build_;
  core::Chan<bool> wake_{1};
  std::jthread task_;
};

}  // namespace qd::agent

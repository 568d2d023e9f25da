// The monitor list's repeating sender.
#include "agent/monitor_sender.h"

#include "core/select.h"

namespace qd::agent {

monitorSender::monitorSender(core::Context ctx, core::PayloadConn& conn,
                             std::function<std::vector<uint8_t>()> build)
    : ctx_(ctx.WithCancel()), conn_(conn), build_(std::move(build)) {
  task_ = std::jthread([this] { loop(); });
}

monitorSender::~monitorSender() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

void monitorSender::request() { wake_.TrySend(true); }

void monitorSender::loop() {
  core::EventCase done(ctx_.Done());
  for (;;) {
    core::Chan<bool>::RecvCase wake(wake_);
    if (core::Select({&done, &wake}) == 0) return;
    std::vector<uint8_t> payload = build_();
    for (int i = 0; i < kMonitorListRepeats; ++i) {
      if (ctx_.IsDone()) return;
      (void)conn_.Send(payload);  // a lost list is sent again, and the link's end ends the session
      if (i + 1 == kMonitorListRepeats) break;
      core::TimerCase gap = core::TimerCase::After(kMonitorListGap);
      core::Chan<bool>::RecvCase again(wake_);
      size_t which = core::Select({&done, &again, &gap});
      if (which == 0) return;
      if (which == 1) {  // a newer list: start its repetitions over
        payload = build_();
        i = -1;
      }
    }
  }
}

}  // namespace qd::agent

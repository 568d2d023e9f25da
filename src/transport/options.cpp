// The defaults of a peer link's settings.
#include "transport/options.h"

namespace qd::transport {

// Fills in unset settings before link setup reads them. A duration of zero or less counts as
// unset, so negative limits are replaced too; positive ones stay.
void Options::defaults() {
  using namespace std::chrono_literals;
  auto fill = [](core::Duration& d, core::Duration def) {
    if (d <= core::Duration::zero()) d = def;
  };
  if (LocalAddr.empty()) LocalAddr = ":0";
  fill(STUNTimeout, 1s);
  fill(PunchTimeout, 4s);
  fill(RelayTimeout, 6s);
  fill(SignalTimeout, 15s);
  fill(KeepAlive, 10s);
  fill(PeerTimeout, 40s);
  if (!Logf) Logf = core::NopLogger();
}

}  // namespace qd::transport

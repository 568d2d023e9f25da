// Fuzz target: a STUN server's answer to a binding request.
#include "fuzz_check.h"
#include "stun/message.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto r = stun::ParseBindingSuccess(packet);
  // Only a packet holding at least the 20-byte header can carry an answer.
  if (r) QD_FUZZ_CHECK(size >= 20);
  if (auto h = stun::parseHeader(packet)) {
    QD_FUZZ_CHECK(h->attrs.data() >= packet.data() &&
                  h->attrs.data() + h->attrs.size() <= packet.data() + packet.size());
  }
  return 0;
}

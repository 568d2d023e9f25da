// Fuzz target: datagrams from the relay (its control packets), and a bind request built back.
#include "fuzz_check.h"
#include "relay/packets.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  if (!relay::IsControl(packet)) return 0;
  QD_FUZZ_CHECK(size >= 5);
  auto c = relay::parseControl(packet);
  QD_FUZZ_CHECK(c.code == data[4]);
  QD_FUZZ_CHECK(c.rest.size() == size - 5);
  auto bind = relay::BuildBind(c.rest);
  QD_FUZZ_CHECK(relay::IsControl(bind));
  auto back = relay::parseControl(bind);
  QD_FUZZ_CHECK(back.code == relay::kCodeBind && back.rest == c.rest);
  return 0;
}

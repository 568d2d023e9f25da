// Fuzz target: the technician's input as the agent reads it: batches through parseEvents and the
// ordered Receiver, and the other input-side payloads (acks, cursor, state, grant, monitor list
// and selection). The input is a series of payloads, each after a two-byte length.
#include <map>

#include "core/bytes.h"
#include "fuzz_check.h"
#include "input/proto.h"
#include "input/receiver.h"

using namespace qd;

namespace {

struct AckConn final : core::PayloadConn {
  std::vector<std::vector<uint8_t>> sent;
  core::Status Send(std::span<const uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
};

void otherKinds(std::span<const uint8_t> p) {
  (void)input::IsInput(p);
  (void)input::IsClip(p);
  (void)input::IsSelectMonitor(p);
  (void)input::ParseAck(p);
  (void)input::ParseCursor(p);
  (void)input::ParseState(p);
  (void)input::ParseGrant(p);
  (void)input::ParseLinkProof(p);
  if (auto sel = input::ParseSelectMonitor(p)) {
    auto again = input::ParseSelectMonitor(input::MarshalSelectMonitor(*sel));
    QD_FUZZ_CHECK(again && *again == *sel);
  }
  if (auto list = input::ParseMonitors(p)) {
    auto again = input::ParseMonitors(input::MarshalMonitors(list->Monitors, list->Selected));
    QD_FUZZ_CHECK(again.has_value());
    QD_FUZZ_CHECK(again->Selected == list->Selected &&
                  again->Monitors.size() == list->Monitors.size());
    for (size_t i = 0; i < list->Monitors.size(); ++i) {
      QD_FUZZ_CHECK(again->Monitors[i].Name == list->Monitors[i].Name);
      QD_FUZZ_CHECK(again->Monitors[i].W == list->Monitors[i].W &&
                    again->Monitors[i].H == list->Monitors[i].H);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  AckConn conn;
  size_t applied = 0;
  input::Receiver rx(conn, [&](const input::Event&) { ++applied; });
  uint32_t lastAck = 0;
  while (in.size() > 0) {
    size_t len = static_cast<size_t>(in.U8()) << 8;
    len |= in.U8();
    auto p = in.Take(len);
    otherKinds(p);
    if (p.size() >= 6) {
      // A batch read, written again and read back gives the same events.
      int n = p[5];
      if (auto ev = input::parseEvents(p.subspan(6), n)) {
        QD_FUZZ_CHECK(ev->size() == static_cast<size_t>(n));
        auto batch = input::MarshalBatch(core::GetU32(p.data() + 1), *ev);
        auto back = input::parseEvents(std::span<const uint8_t>(batch).subspan(6), n);
        QD_FUZZ_CHECK(back.has_value() && *back == *ev);
      }
    }
    size_t before = conn.sent.size();
    uint32_t expected = rx.Expected();
    if (rx.Handle(p)) {
      // Every batch taken is acknowledged with the highest sequence applied in order.
      QD_FUZZ_CHECK(conn.sent.size() == before + 1);
      auto ack = input::ParseAck(conn.sent.back());
      QD_FUZZ_CHECK(ack.has_value() && *ack == rx.Expected() - 1 && *ack >= lastAck);
      lastAck = *ack;
    } else {
      QD_FUZZ_CHECK(conn.sent.size() == before && rx.Expected() == expected);
    }
    QD_FUZZ_CHECK(rx.Stored() <= input::kReceiveWindow);
  }
  return 0;
}

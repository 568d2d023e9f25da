// Fuzz target: every signalling record read from the server or a peer's signal payload.
#include "fuzz_check.h"
#include "protocol/protocol.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = protocol::ParseMessage(text)) {
    // A record that was read can be written again, and reads back as the same record.
    if (auto out = protocol::Marshal(*m)) {
      auto again = protocol::ParseMessage(*out);
      QD_FUZZ_CHECK(again.has_value());
      auto twice = protocol::Marshal(*again);
      QD_FUZZ_CHECK(twice.has_value() && *twice == *out);
    }
  }
  if (auto c = protocol::ParseCandidates(text)) {
    auto again = protocol::ParseCandidates(protocol::Marshal(*c));
    QD_FUZZ_CHECK(again.has_value());
    QD_FUZZ_CHECK(protocol::Marshal(*again) == protocol::Marshal(*c));
  }
  if (auto c = protocol::ParseCommit(text)) {
    auto again = protocol::ParseCommit(protocol::Marshal(*c));
    QD_FUZZ_CHECK(again.has_value());
    QD_FUZZ_CHECK(protocol::Marshal(*again) == protocol::Marshal(*c));
  }
  if (auto p = protocol::ParsePunchResult(text)) {
    auto again = protocol::ParsePunchResult(protocol::Marshal(*p));
    QD_FUZZ_CHECK(again.has_value() && again->OK == p->OK);
  }
  (void)protocol::ParseKind(text);
  (void)protocol::FormatCode(text);
  return 0;
}

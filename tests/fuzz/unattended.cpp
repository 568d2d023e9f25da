// Fuzz target: the unattended side's outside text: the configuration file and a join token
// checked against a fixed key.
#include <chrono>

#include "fuzz_check.h"
#include "unattended/config.h"
#include "unattended/token.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = unattended::ParseConfig(text)) {
    auto again = unattended::ParseConfig(unattended::MarshalConfig(*cfg));
    QD_FUZZ_CHECK(again.has_value() && *again == *cfg);
  }
  (void)unattended::ParsePublic(text);
  // A token: the code before the first newline, the token after it.
  static const unattended::PublicKey key = [] {
    unattended::PublicKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
  }();
  auto nl = text.find('\n');
  std::string_view code = nl == std::string_view::npos ? "" : text.substr(0, nl);
  std::string_view token = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto now = unattended::WallTime(std::chrono::seconds(1'800'000'000));
  // Nobody holds the private half of this key: no token can pass.
  QD_FUZZ_CHECK(!unattended::verify(key, "join", code, token, now).valid);
  return 0;
}

// Fuzz target: the WebSocket frame reader of the client, fed a server's bytes in segments of a
// size the first byte chooses; pings and Close frames are answered on the way.
#include <memory>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "ws/http_response.h"
#include "ws/websocket.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  size_t chunk = in.U8();
  int64_t maxMessage = 1 + in.U8() * 64;
  auto stream = std::make_unique<fuzz::ByteStream>(in.Rest(), chunk);
  fuzz::ByteStream* raw = stream.get();
  auto br = std::make_unique<ws::BufferedReader>(*raw, 4096);
  ws::Conn c(std::move(stream), std::move(br));
  c.MaxMessageSize = maxMessage;
  for (int i = 0; i < 1000; ++i) {
    auto m = c.ReadMessage();
    if (!m) break;
    QD_FUZZ_CHECK(m->Type == ws::TextMessage || m->Type == ws::BinaryMessage);
    QD_FUZZ_CHECK(static_cast<int64_t>(m->Data.size()) <= maxMessage);
  }
  return 0;
}

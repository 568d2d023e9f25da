// Fuzz target: the URL parser and the HTTP response head read from a server, the stream cut
// into segments of a size the first byte chooses.
#include "byte_stream.h"
#include "fuzz_check.h"
#include "ws/http_response.h"
#include "ws/url.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  size_t chunk = in.U8();
  auto rest = in.Rest();
  if (auto u = ws::ParseURL(fuzz::Text(rest))) {
    // What the dial writes into the request line never carries a line break or a space.
    auto uri = u->RequestURI();
    QD_FUZZ_CHECK(!uri.empty() && uri.find_first_of("\r\n ") == std::string::npos);
    QD_FUZZ_CHECK(u->Host.find_first_of("\r\n ") == std::string::npos);
  }
  fuzz::ByteStream s(rest, chunk);
  ws::BufferedReader br(s, 4096);
  if (auto r = ws::ReadResponse(br)) {
    QD_FUZZ_CHECK(r->Headers.size() <= ws::kMaxHeaders);
    QD_FUZZ_CHECK(r->StatusCode >= 0 && r->StatusCode <= 999);
    for (auto& [name, value] : r->Headers) {
      QD_FUZZ_CHECK(!name.empty());
      QD_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
  }
  return 0;
}

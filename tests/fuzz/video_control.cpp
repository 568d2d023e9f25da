// Fuzz target: the control payloads a technician sends to the agent's video sender (feedback,
// tile requests, key-frame requests).
#include "fuzz_check.h"
#include "video/proto.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  (void)video::IsVideo(payload);
  if (auto f = video::parseFeedback(payload)) {
    double loss = f->LossRate();
    // A NaN fails both comparisons, so a rate worked out as 0/0 would be caught here too.
    QD_FUZZ_CHECK(loss >= 0.0 && loss <= 1.0);
    auto again = video::parseFeedback(video::MarshalFeedback(*f));
    QD_FUZZ_CHECK(again && again->Received == f->Received && again->Lost == f->Lost);
  }
  if (auto t = video::parseTileList(payload)) {
    // The list may not claim more indexes than the payload holds: 5 tiles need at least 3 + 2 * 5
    // = 13 bytes.
    QD_FUZZ_CHECK(3 + 2 * t->size() <= size);
    std::vector<uint16_t> tiles;
    for (size_t i = 0; i < t->size(); ++i) tiles.push_back((*t)[i]);
    auto req = video::MarshalTileRequest(tiles, 1200);
    QD_FUZZ_CHECK(req.size() <= 1200);
    auto back = video::parseTileList(req);
    QD_FUZZ_CHECK(back.has_value());
    // Runs over what came back, not over what was asked: the 1200-byte cap leaves room for at most
    // 598 indexes, so a longer list is compared only as far as the request carries it.
    for (size_t i = 0; i < back->size(); ++i) QD_FUZZ_CHECK((*back)[i] == tiles[i]);
  }
  return 0;
}

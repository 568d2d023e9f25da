// Fuzz target: the folder listing channel's messages as the console and the agent parse them.
// What parses keeps every bound and encodes back to the very same bytes.
#include <string>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "transfer/listing.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = transfer::ParseList(std::span(data, size));
  if (!m) return 0;
  QD_FUZZ_CHECK(m->ID != 0);
  QD_FUZZ_CHECK(m->Path.size() <= transfer::kMaxListPath && core::ValidUTF8(m->Path));
  QD_FUZZ_CHECK(m->List.Entries.size() <= transfer::kMaxListEntries);
  for (const auto& e : m->List.Entries) {
    QD_FUZZ_CHECK(!e.Name.empty() && e.Name.size() <= transfer::kMaxListName);
    QD_FUZZ_CHECK(core::ValidUTF8(e.Name));
    QD_FUZZ_CHECK(e.Size <= (uint64_t{1} << 52));
  }
  const std::string again = transfer::MarshalList(*m);
  QD_FUZZ_CHECK(again == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

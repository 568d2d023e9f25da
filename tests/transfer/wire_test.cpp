// The transfer's messages: each type survives the round trip, and every malformed or
// out-of-bounds message from a peer is refused whole.
#include "transfer/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::transfer {
namespace {

// Runs transfer messages through Marshal and Parse, first valid ones that must come back equal and
// then damaged ones that Parse must reject. Both tests build their messages with make and fill in
// the fields it does not cover by hand. The rejected ones come mostly from Marshal too, with a
// field one past its limit or the resulting bytes edited.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reason, Data and Digest keep their defaults. For kData, size is the offset of the block within
// the file.
Msg make(MsgType t, uint32_t id, uint64_t size = 0, std::string text = {}) {
  Msg m;
  m.Type = t;
  m.ID = id;
  m.Size = size;
  m.Text = std::move(text);
  return m;
}

TEST(TransferWire, EveryTypeRoundTrips) {
  Msg data = make(MsgType::kData, 7, 131072);
  // A full block is the largest that Parse accepts; one byte more is refused in the next test.
  data.Data.assign(kDataBlock, 0xAB);
  Msg end = make(MsgType::kEnd, 8);
  // Different values in each position reveal a digest that is shifted or reversed, which a uniform
  // fill would hide.
  for (size_t i = 0; i < end.Digest.size(); ++i) end.Digest[i] = static_cast<uint8_t>(i);
  Msg refuse = make(MsgType::kRefuse, 9, 0, "no");
  refuse.Reason = Refusal::kNoSpace;
  // 5 << 30 is over 4 GiB, so a size squeezed into 32 bits would not survive. The cancel message
  // takes the largest 32-bit id.
  const std::vector<Msg> all = {make(MsgType::kOffer, 1, uint64_t{5} << 30, "informe.pdf"),
                                make(MsgType::kFetch, 2, 0, "C:\\Users\\ana\\log.txt"),
                                make(MsgType::kAccept, 3),
                                make(MsgType::kCancel, 0xFFFFFFFF),
                                make(MsgType::kReceived, 4, 0, "informe (1).pdf"),
                                make(MsgType::kFailed, 5, 0, "archivo: dañado"),
                                refuse,
                                data,
                                end};
  for (const Msg& m : all) {
    SCOPED_TRACE(static_cast<char>(m.Type));
    auto got = Parse(bytes(Marshal(m)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type, m.Type);
    EXPECT_EQ(got->ID, m.ID);
    // Text, Data and Digest are compared for each type, so Parse must leave them at their defaults
    // where a message does not carry them.
    EXPECT_EQ(got->Text, m.Text);
    EXPECT_EQ(got->Data, m.Data);
    EXPECT_EQ(got->Digest, m.Digest);
    if (m.Type == MsgType::kOffer || m.Type == MsgType::kData) {
      EXPECT_EQ(got->Size, m.Size);
    }
    if (m.Type == MsgType::kRefuse) {
      EXPECT_EQ(got->Reason, m.Reason);
    }
  }
}

// Relies on Marshal encoding out-of-range values as given: if it clamped or rejected them, these
// cases would no longer reach the checks in Parse.
TEST(TransferWire, MalformedMessagesAreRefused) {
  auto withTail = [](Msg m) { return Marshal(m) + "x"; };
  Msg bigData = make(MsgType::kData, 1);
  bigData.Data.assign(kDataBlock + 1, 0);
  Msg badReason = make(MsgType::kRefuse, 1);
  // Reasons 7 and 0 lie just outside the accepted range, one at each end.
  badReason.Reason = static_cast<Refusal>(7);
  Msg zeroReason = make(MsgType::kRefuse, 1);
  zeroReason.Reason = static_cast<Refusal>(0);
  // Valid as it stands. Cutting its last byte leaves "a.tx" where five characters were promised,
  // so a partial name must not be accepted.
  const std::string offer = Marshal(make(MsgType::kOffer, 1, 10, "a.txt"));
  const struct {
    const char* what;
    // The cut digest keeps 20 bytes of the message, fewer than the 32 of a SHA-256 digest alone.
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"type only", "O"},
      {"unknown type", Marshal(make(MsgType::kAccept, 1)).replace(0, 1, "?")},
      {"id 0", Marshal(make(MsgType::kAccept, 0))},
      {"trailing byte", withTail(make(MsgType::kAccept, 1))},
      {"name too long", Marshal(make(MsgType::kOffer, 1, 10, std::string(kMaxWireName + 1, 'a')))},
      {"path too long", Marshal(make(MsgType::kFetch, 1, 0, std::string(kMaxWirePath + 1, 'a')))},
      {"text too long", Marshal(make(MsgType::kFailed, 1, 0, std::string(kMaxWireText + 1, 'a')))},
      {"size too large", Marshal(make(MsgType::kOffer, 1, kMaxWireSize + 1, "a"))},
      {"offset too large", Marshal(make(MsgType::kData, 1, kMaxWireSize + 1))},
      {"name cut short", offer.substr(0, offer.size() - 1)},
      {"data too long", Marshal(bigData)},
      {"reason 7", Marshal(badReason)},
      {"reason 0", Marshal(zeroReason)},
      {"digest cut short", Marshal(make(MsgType::kEnd, 1)).substr(0, 20)},
      {"end with tail", withTail(make(MsgType::kEnd, 1))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(bytes(c.wire))) << c.what;
  }
}

}  // namespace
}  // namespace qd::transfer

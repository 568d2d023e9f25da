// Tests of the signalling records' JSON form: exact writing, tolerant reading, hostile input.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::protocol {
namespace {

// Pins the JSON text of the signalling records from both sides: Marshal output is compared byte
// for byte, and the Parse functions are fed odd casing, nulls, unknown members and malformed text.
// mustMarshal writes a Message that is expected to succeed; on failure it records the error and
// yields an empty string, so the test goes on and the caller's own check fails as well. The
// round-trip and data tests join both halves by parsing and writing the same record. Cases meant
// to fail call Marshal directly and look only at has_value.
std::string mustMarshal(const Message& m) {
  auto r = Marshal(m);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(Marshal, ExactFormsOfTheAgentsMessages) {
  // Each message copies the one before and sets more fields, so each wanted text grows by just
  // those members: a field left at its default leaves no trace. Type is the exception, written
  // even when empty.
  Message first{.Type = "register_client", .Version = 1, .Name = "PC-ANA"};
  Message again = first;
  again.Code = "123456789";
  again.Reclaim = "r1";
  Message unattended = again;
  unattended.Unattended = true;
  unattended.TechKey = "k";
  unattended.OS = "windows";
  // Data holds JSON text, not a string to quote: the object itself must follow "data":, without
  // escaped quotes.
  Message signal{.Type = "signal", .Data = R"({"kind":"punch_result","ok":false})"};
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {first, R"({"type":"register_client","version":1,"name":"PC-ANA"})"},
      {again, R"({"type":"register_client","version":1,"name":"PC-ANA","code":"123456789","reclaim":"r1"})"},
      {unattended,
       R"({"type":"register_client","version":1,"name":"PC-ANA","code":"123456789","reclaim":"r1","unattended":true,"tech_key":"k","os":"windows"})"},
      {Message{.Type = "approve"}, R"({"type":"approve"})"},
      {Message{.Type = ""}, R"({"type":""})"},
      {signal, R"({"type":"signal","data":{"kind":"punch_result","ok":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustMarshal(c.m), c.want);
}

TEST(Marshal, EveryMemberInFieldOrderAndNestedRecordsComplete) {
  // Designated initialisers must follow declaration order, and the wanted text has the same order.
  // The expiry, 1700000000123, does not fit in 32 bits.
  Message m{.Type = "t", .Version = 2, .Name = "n", .Code = "c", .SessionID = "s",
            .ExpiresAt = 1700000000123, .Reclaim = "r", .Auth = "a", .Unattended = true,
            .TechKey = "tk", .OS = "o", .Sig = "g",
            .Devices = {DeviceInfo{.Code = "1", .Name = "d"},
                        DeviceInfo{.Code = "2", .Name = "e", .OS = "x", .IP = "1.2.3.4", .Since = 5, .Busy = true}},
            .PeerName = "pn", .PeerAddr = "pa", .Reason = "re",
            .Error = ErrorInfo{}, .Session = SessionInfo{.SessionID = "id"}, .Data = "[1, 2]"};
  // Defaults inside nested records differ by member: the first device writes since as 0 but omits
  // os, ip and busy, while an empty error or session writes its empty strings and a null server
  // list. The space in [1, 2] survives because data is not reformatted.
  EXPECT_EQ(mustMarshal(m),
            R"({"type":"t","version":2,"name":"n","code":"c","session_id":"s","expires_at":1700000000123,)"
            R"("reclaim":"r","auth":"a","unattended":true,"tech_key":"tk","os":"o","sig":"g",)"
            R"("devices":[{"code":"1","name":"d","since":0},{"code":"2","name":"e","os":"x","ip":"1.2.3.4","since":5,"busy":true}],)"
            R"("peer_name":"pn","peer_addr":"pa","reason":"re","error":{"code":"","message":""},)"
            R"("session":{"session_id":"id","role":"","peer_name":"","punch_key":"","stun_servers":null,"relay":{"addr":"","token":""}},)"
            R"("data":[1, 2]})");
}

TEST(Marshal, SignalPayloads) {
  EXPECT_EQ(Marshal(Candidates{.NAT = "cone", .Candidates = {"10.0.0.2:4000"}, .Pub = "P"}),
            R"({"kind":"candidates","nat":"cone","candidates":["10.0.0.2:4000"],"pub":"P"})");
  // An empty candidate list is written as null, not [], and an empty pub still appears.
  EXPECT_EQ(Marshal(Candidates{.NAT = "unknown"}),
            R"({"kind":"candidates","nat":"unknown","candidates":null,"pub":""})");
  EXPECT_EQ(Marshal(Commit{.Hash = "SA=="}), R"({"kind":"commit","hash":"SA=="})");
  // A false ok is spelled out, unlike a Message's unattended, which disappears when false.
  EXPECT_EQ(Marshal(punchResult{}), R"({"kind":"punch_result","ok":false})");
  EXPECT_EQ(Marshal(punchResult{.OK = true}), R"({"kind":"punch_result","ok":true})");
  EXPECT_EQ(Marshal(relayPath{.UDP = true}), R"({"kind":"relay_path","udp":true})");
  // Read back, a wrong type is refused rather than taken as false.
  auto back = ParseRelayPath(R"({"KIND":"relay_path","udp":true,"extra":1})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, relayPath{.UDP = true});
  EXPECT_FALSE(ParseRelayPath(R"({"kind":"relay_path","udp":"yes"})"));
}

TEST(Marshal, BadDataIsAnErrorAndBadUtf8IsReplaced) {
  // The first two are not JSON at all; the third is well formed and refused only for its 100
  // levels of nesting.
  for (std::string data : {std::string("{"), std::string("nope"), std::string(100, '[') + std::string(100, ']')}) {
    EXPECT_FALSE(Marshal(Message{.Type = "signal", .Data = data}).has_value()) << data;
  }
  // The byte 0xFF never occurs in UTF-8, so it is written as U+FFFD, the bytes EF BF BD. Reading
  // is stricter: ParseMessage refuses the same byte.
  EXPECT_EQ(mustMarshal(Message{.Type = "x\xff"}), "{\"type\":\"x\xef\xbf\xbd\"}");
}

TEST(Parse, CaseInsensitiveNamesUnknownMembersAndNulls) {
  auto m = ParseMessage(R"({"TYPE":"session_created","Session_ID":"s1","Code":"987654321",
      "EXPIRES_AT":1700000600,"reclaim":"tok","extra":{"a":[1,2]},"reason":null,"error":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Type, "session_created");
  EXPECT_EQ(m->SessionID, "s1");
  EXPECT_EQ(m->Code, "987654321");
  EXPECT_EQ(m->ExpiresAt, 1700000600);
  EXPECT_EQ(m->Reclaim, "tok");
  // A null member reads like a missing one: reason stays empty and error stays without a value.
  EXPECT_EQ(m->Reason, "");
  EXPECT_FALSE(m->Error.has_value());
  // Empty means that no data member came; a data member of null is kept as the four bytes "null"
  // instead.
  EXPECT_TRUE(m->Data.empty());
}

TEST(Parse, RoundTripKeepsEveryFieldAndEmbedsData) {
  // In data, b stands before a, so a reader that sorted object keys would break the equality at
  // the end. A name misspelt alike in writer and reader would still pass here; only the exact-text
  // tests can show that.
  Message m{.Type = "session_started", .Version = 1,
            .Devices = {DeviceInfo{.Code = "1", .Since = 9},
                        DeviceInfo{.Code = "2", .Since = 7, .User = "ana", .Online = true}},
            .User = "ana", .Challenge = "c0ffee", .Verified = true,
            .Error = ErrorInfo{"c", "m"},
            .Session = SessionInfo{.SessionID = "id", .Role = "client", .PeerName = "Técnico",
                                   .PunchKey = "ab", .STUNServers = {"h:1", "h:2"},
                                   .Relay = RelayInfo{"r:3478", "t", "wss://r1.example/relay"}},
            .Data = R"({"kind":"candidates","candidates":null,"nested":{"b":1,"a":[true,"«»"]}})"};
  auto back = ParseMessage(mustMarshal(m));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(Parse, SignalPayloadsAndKind) {
  auto c = ParseCandidates(R"({"Kind":"candidates","NAT":"symmetric","candidates":null,"pub":"QQ=="})");
  ASSERT_TRUE(c.has_value());
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the initialisers.
  EXPECT_EQ(*c, (Candidates{.NAT = "symmetric", .Pub = "QQ=="}));
  auto k = ParseCommit(R"({"HASH":"SA==","kind":"commit","pub":"x"})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, Commit{.Hash = "SA=="});
  auto p = ParsePunchResult(R"({"kind":"punch_result","OK":true,"x":1})");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->OK);
  // The fallback "?" separates failure from an absent kind: an object without one parses
  // successfully and gives an empty string.
  EXPECT_EQ(ParseKind(R"({"other":[{}],"kind":"punch_result"})").value_or("?"), "punch_result");
  EXPECT_EQ(ParseKind("{}").value_or("?"), "");
}

TEST(Parse, HostileInputIsAnErrorNeverACrash) {
  // Balanced brackets, so depth is the only reason to refuse it; a reader recursing without a
  // limit could exhaust its stack here.
  const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
  const std::string objBomb = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"a":)";
    return s + "1" + std::string(50000, '}');
  }();
  // The message object is a level itself, so kMaxDepth arrays inside it make kMaxDepth + 1.
  const std::string deepData = R"({"type":"signal","data":)" + std::string(kMaxDepth, '[') +
                               std::string(kMaxDepth, ']') + "}";
  // Among the numbers, 99999999999 exceeds 32 bits and 18446744073709551615 is the largest
  // unsigned 64-bit value, too big for a signed one. The length 14 keeps the text whole past its
  // zero byte; without it the string would end after the a.
  std::string cases[] = {
      "", "   ", "null", "[]", "\"welcome\"", "42", "{", R"({"type":"a"} trailing)",
      R"({"type":1})", R"({"version":"1"})", R"({"version":1.5})", R"({"version":99999999999})",
      R"({"expires_at":18446744073709551615})", R"({"unattended":"true"})", R"({"devices":{}})",
      R"({"devices":[1]})", R"({"session":[]})", R"({"session":{"stun_servers":[1]}})",
      R"({"session":{"relay":"x"}})", R"({"error":"boom"})", "{\"type\":\"\xff\"}",
      std::string("{\"type\":\"a\0b\"}", 14), bomb, objBomb, deepData,
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseMessage(text).has_value()) << text.substr(0, 60);
  }
  EXPECT_FALSE(ParseCandidates(R"({"candidates":"a"})").has_value());
  EXPECT_FALSE(ParsePunchResult(R"({"ok":1})").has_value());
  EXPECT_FALSE(ParseCommit(R"({"hash":["a"]})").has_value());
  EXPECT_FALSE(ParseKind(bomb).has_value());
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(ParseMessage(R"({"type":")" + std::string(1000, '[') + R"(\""})").has_value());
}

// "data" is the peer's JSON, kept as the bytes received and written out unchanged: numbers no
// machine type holds, spacing and escapes all survive the relay through the server.
TEST(Parse, DataIsKeptAsTheBytesReceived) {
  const std::string datas[] = {
      R"({"kind":"x","n":123456789012345678901234567890,"m":-98765432109876543210})",
      R"([1e400, -0.0, 1E+2, 0.5e-400])",
      R"({ "a" : [ 1 , 2 ] , "b":"\u00e9\n\/" , "c" : {} })",
      "null", R"("texto «»")", "true", "-7",
  };
  for (const std::string& d : datas) {
    SCOPED_TRACE(d);
    // Type first, data second and no spacing is the writer's own layout, which lets the same text
    // serve as the expected output below.
    const std::string text = R"({"type":"signal","data":)" + d + "}";
    auto m = ParseMessage(text);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Data, d);
    EXPECT_EQ(mustMarshal(*m), text);
    // Names in any case, spacing around the value, other members after it.
    auto spaced = ParseMessage("{ \"DATA\" :\n " + d + " \t, \"type\":\"signal\"}");
    ASSERT_TRUE(spaced.has_value()) << spaced.error().Message();
    // The kept bytes run from the value's first to its last: the newline and space before it and
    // the space and tab after it are left out.
    EXPECT_EQ(spaced->Data, d);
    EXPECT_EQ(spaced->Type, "signal");
  }
  auto escaped = ParseMessage(R"({"type":"signal","d\u0061ta":[1]})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().Message();
  EXPECT_EQ(escaped->Data, "[1]") << "a name written with escapes";
  const std::string bad[] = {
      "[1,]", "01", "1.", "-", ".5", "1e", "tru", "nul", R"("\q")", R"("\u12")", "\"a\x01\"",
      "\"\xff\"", "[1 2]", R"({"a"})", R"({"a":1,})", R"({1:2})", "[", "\"abc",
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const std::string& d : bad) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(ParseMessage(R"({"type":"signal","data":)" + d + "}").has_value());
    // Data goes into the output as it stands, so a malformed fragment would spoil the whole
    // message; writing must refuse what reading refuses.
    EXPECT_FALSE(Marshal(Message{.Type = "signal", .Data = d}).has_value());
  }
}

// Length alone decides: nine bytes are split in threes, letters included, and 8 or 10 bytes come
// back unchanged.
TEST(FormatCode, GroupsNineBytesOnly) {
  struct {
    std::string in, want;
  } cases[] = {{"123456789", "123 456 789"}, {"12345678", "12345678"}, {"1234567890", "1234567890"},
               {"", ""}, {"abcdefghi", "abc def ghi"}};
  for (const auto& c : cases) EXPECT_EQ(FormatCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qd::protocol

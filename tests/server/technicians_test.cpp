// Technicians the server knows: the file's reading, the sign-in by a signed challenge, the name a
// join shows the person, signing out on reload, and the list of a technician's computers.
#include "server/technicians.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/encoding.h"
#include "recorder.h"
#include "server/hub.h"
#include "unattended/token.h"

namespace qd::server {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

// The parser and the registry are tested on text and a temporary file; the other tests drive a Hub
// in process, with a fake clock and a Recorder standing for each connection. Signing in takes two
// sign_in messages: the first carries only the public key and brings a challenge, the second
// returns that challenge with its signature, made here with a freshly generated key. Replies queue
// up in the Recorder, so a test has to take each one before it can read the next.
struct Key {
  unattended::PrivateKey priv;
  std::string pub;
  Key() {
    priv = unattended::GenerateKey().value();
    pub = unattended::PublicText(unattended::PublicOf(priv).value());
  }
  // The signature covers the challenge text as it was received, and travels as hex in the
  // message's Sig field.
  std::string Sign(const std::string& challenge) const {
    auto sig = unattended::SignSignIn(priv, challenge).value();
    return core::HexEncode(sig);
  }
};

TEST(TechniciansFile, ReadsKeysNamesAndTeamsAndNamesTheFaultyLine) {
  const std::string a(64, 'a'), b(64, 'B');
  // One input covers a comment, an empty line, spaces around the separators, a CRLF ending and a
  // missing team, which reads as an empty one. The upper-case key comes back in lower case, so
  // lookups need a single spelling.
  auto ok = ParseTechnicians(
      "# técnicos\n\n" + a + " ; Ana Pérez ; Soporte Madrid\r\n" + b + ";Luis\n", "t.txt");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (TechnicianMap{{a, {a, "Ana Pérez", "Soporte Madrid"}},
                                {std::string(64, 'b'), {std::string(64, 'b'), "Luis", ""}}}));

  struct {
    std::string text, want;
  } bad[] = {
      {a + ";Ana\n" + a + ";Otra", "t.txt:2: llave repetida"},
      {"\n\n" + a.substr(1) + ";Ana", "t.txt:3: la llave no son 64 dígitos hexadecimales"},
      {a, "t.txt:1: se esperaba «llave;nombre» o «llave;nombre;equipo»"},
      {a + ";Ana;Equipo;más", "t.txt:1: se esperaba «llave;nombre» o «llave;nombre;equipo»"},
      {a + "; ", "t.txt:1: el nombre debe tener de 1 a 64 bytes de texto visible"},
      {a + ";" + std::string(65, 'x'),
       "t.txt:1: el nombre debe tener de 1 a 64 bytes de texto visible"},
      {a + ";Ana\x1b[2J", "t.txt:1: el nombre debe tener de 1 a 64 bytes de texto visible"},
      {a + ";Ana\xff", "t.txt:1: el nombre debe tener de 1 a 64 bytes de texto visible"},
      {a + ";Ana;" + std::string(65, 'x'),
       "t.txt:1: el equipo debe tener como mucho 64 bytes de texto visible"},
  };
  for (const auto& c : bad) {
    auto r = ParseTechnicians(c.text, "t.txt");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(TechniciansFile, ABadEditKeepsTheSetInForce) {
  const std::string path = ::testing::TempDir() + "/technicians_keep.txt";
  // Mode "w" replaces the whole file, so the second write leaves no trace of Carla's line on disk.
  auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(std::string(64, 'c') + ";Carla\n");
  TechnicianRegistry reg(path);
  ASSERT_TRUE(reg.Load().has_value());
  write("roto\n");
  auto again = reg.Load();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            path + ":1: se esperaba «llave;nombre» o «llave;nombre;equipo»");
  // Carla can only come from the first Load now: a failed one reports its error and leaves the
  // current set as it was.
  ASSERT_TRUE(reg.Current());
  EXPECT_TRUE(reg.Current()->contains(std::string(64, 'c')));
  std::remove(path.c_str());
  // A missing file is an error, not an empty list of technicians.
  EXPECT_FALSE(reg.Load().has_value());
}

class IdentityTest : public ::testing::Test {
 protected:
  // The budget of 3 per address refills by the fake clock, so it stays spent until a test advances
  // the time. The keys used in the body are ready by then, because members are built before the
  // constructor's body runs.
  IdentityTest() : hub_(HubConfig{.JoinBurst = 3, .JoinRefill = 30s}, clock_, nullptr) {
    hub_.SetTechnicians(registered({{ana_.pub, "Ana Pérez", "Madrid"}, {luis_.pub, "Luis", ""}}));
  }
  static std::shared_ptr<const TechnicianMap> registered(std::vector<Technician> list) {
    auto m = std::make_shared<TechnicianMap>();
    // The map is keyed by the public key; emplace would keep the first of two entries with the
    // same key.
    for (auto& t : list) m->emplace(t.Key, t);
    return m;
  }
  // Takes the welcome message, so the next Pop sees the reply to the test's own first message.
  // Connections attached with the default address share one rate budget; tests give another
  // address where the budgets must stay apart.
  uint64_t attach(std::shared_ptr<Recorder>& r, const std::string& ip = "10.0.0.1") {
    r = std::make_shared<Recorder>();
    uint64_t id = hub_.Attach(r, ip, ip + ":5000");
    EXPECT_EQ(r->Pop().Type, "welcome");
    return id;
  }
  void handle(uint64_t id, const Message& m) { hub_.Handle(id, protocol::Marshal(m).value()); }
  // The challenge answer, or the refusal's code.
  std::string challenge(uint64_t id, Recorder& r, const Key& k) {
    // With neither Sig nor Challenge, sign_in asks for a challenge.
    handle(id, Message{.Type = "sign_in", .TechKey = k.pub});
    Message m = r.Pop();
    return m.Error ? m.Error->Code : m.Challenge;
  }
  std::string signIn(uint64_t id, Recorder& r, const Key& k) {
    std::string c = challenge(id, r, k);
    // A challenge has 64 characters. Anything else is an error code, handed back so that callers
    // can compare it directly.
    if (c.size() != 64) return c;
    handle(id, Message{.Type = "sign_in", .TechKey = k.pub, .Sig = k.Sign(c), .Challenge = c});
    Message m = r.Pop();
    return m.Error ? m.Error->Code : m.Type + " " + m.Name;
  }
  // TechKey ties the computer to the technician whose list it will appear in. The reply carries
  // the code the tests later use to find it.
  Message registerDevice(uint64_t id, Recorder& r, const Key& k, const std::string& name) {
    handle(id, Message{.Type = "register_client",
                       .Version = 1,
                       .Name = name,
                       .Unattended = true,
                       .TechKey = k.pub,
                       .OS = "windows",
                       .User = "marta"});
    return r.Pop();
  }
  std::vector<protocol::DeviceInfo> devices(uint64_t id, Recorder& r) {
    handle(id, Message{.Type = "devices"});
    Message m = r.Pop();
    EXPECT_EQ(m.Type, "devices") << (m.Error ? m.Error->Code : "");
    return m.Devices;
  }

  // Declared before hub_, which takes it on construction: members are built in this order and
  // destroyed in reverse, so the clock outlives the hub.
  core::FakeClock clock_;
  Hub hub_;
  Key ana_, luis_, stranger_;
};

TEST_F(IdentityTest, ARegisteredTechnicianJoinsUnderTheRegisteredNameMarkedVerified) {
  std::shared_ptr<Recorder> a, t;
  uint64_t ida = attach(a), idt = attach(t, "10.0.0.9");
  handle(ida, Message{.Type = "register_client", .Version = 1, .Name = "PC"});
  const std::string code = a->Pop().Code;
  // Claims a name and a verified mark of its own; neither may reach the person at the computer.
  const Message join{
      .Type = "join", .Name = "Soporte Técnico Oficial", .Code = code, .Verified = true};

  handle(idt, join);
  EXPECT_EQ(t->Next(), "sign_in_required");
  EXPECT_EQ(signIn(idt, *t, stranger_), "unknown_technician");
  EXPECT_EQ(signIn(idt, *t, ana_), "signed_in Ana Pérez");
  handle(idt, join);
  EXPECT_EQ(t->Next(), "join_pending");
  Message req = a->Pop();
  EXPECT_EQ(req.PeerName, "Ana Pérez");
  EXPECT_TRUE(req.Verified);
  // One request only: the join refused before the sign-in never reached the computer.
  EXPECT_TRUE(a->got.empty());
}

TEST_F(IdentityTest, OpenModeLetsAnyoneJoinAndNeverMarksAName) {
  // A null set means open mode, which differs from a set that lacks the key.
  hub_.SetTechnicians(nullptr);
  std::shared_ptr<Recorder> a, t;
  uint64_t ida = attach(a), idt = attach(t, "10.0.0.9");
  handle(ida, Message{.Type = "register_client", .Version = 1, .Name = "PC"});
  handle(idt, Message{.Type = "join",
                      .Name = "Soporte Técnico Oficial",
                      .Code = a->Pop().Code,
                      .Verified = true});
  EXPECT_EQ(t->Next(), "join_pending");
  Message req = a->Pop();
  EXPECT_EQ(req.PeerName, "Soporte Técnico Oficial");
  EXPECT_FALSE(req.Verified);
  // Any key may still sign in (to list its computers); no name is vouched for.
  std::shared_ptr<Recorder> t2;
  uint64_t id2 = attach(t2, "10.0.0.8");
  EXPECT_EQ(signIn(id2, *t2, stranger_), "signed_in ");
}

TEST_F(IdentityTest, OnlyASignatureOverTheChallengeIssuedToThisConnectionSignsIn) {
  std::shared_ptr<Recorder> t1, t2;
  uint64_t id1 = attach(t1, "10.0.0.1"), id2 = attach(t2, "10.0.0.2");
  const std::string c1 = challenge(id1, *t1, ana_), c2 = challenge(id2, *t2, ana_);
  ASSERT_EQ(c1.size(), 64u);
  ASSERT_NE(c1, c2);
  // The rows run in order on two shared connections, so a challenge spent by one row is spent for
  // those after it.
  struct {
    const char* what;
    uint64_t id;
    Recorder& r;
    Message m;
  } cases[] = {
      {"another connection's challenge", id2, *t2,
       Message{.Type = "sign_in", .TechKey = ana_.pub, .Sig = ana_.Sign(c1), .Challenge = c1}},
      {"a challenge never issued", id1, *t1,
       Message{.Type = "sign_in",
               .TechKey = ana_.pub,
               .Sig = ana_.Sign(std::string(64, '0')),
               .Challenge = std::string(64, '0')}},
      // That failure used up c1: its right answer now comes too late.
      {"a used challenge", id1, *t1,
       Message{.Type = "sign_in", .TechKey = ana_.pub, .Sig = ana_.Sign(c1), .Challenge = c1}},
      {"another key's signature", id2, *t2,
       Message{.Type = "sign_in", .TechKey = luis_.pub, .Sig = luis_.Sign(c2), .Challenge = c2}},
      {"garbage", id2, *t2, Message{.Type = "sign_in", .TechKey = ana_.pub, .Sig = "zz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle(c.id, c.m);
    EXPECT_EQ(c.r.Next(), "bad_signature");
  }
  // After the failed attempts the connection is still not signed in, so it gets no list.
  handle(id1, Message{.Type = "devices"});
  EXPECT_EQ(t1->Next(), "sign_in_required");
  handle(id1, Message{.Type = "sign_in", .TechKey = "no es una llave"});
  EXPECT_EQ(t1->Next(), "bad_request");
  // Challenges count against the address like joins (burst 3 here, c1 the first).
  EXPECT_EQ(challenge(id1, *t1, ana_).size(), 64u);
  EXPECT_EQ(challenge(id1, *t1, ana_).size(), 64u);
  // Only the three challenges issued were charged: had the failed signatures, the refused list or
  // the malformed key cost anything, one of the two requests above would have been refused.
  EXPECT_EQ(challenge(id1, *t1, ana_), "rate_limited");
}

TEST_F(IdentityTest, RemovingATechnicianSignsThemOutAndEndsTheirSession) {
  std::shared_ptr<Recorder> a, t, l;
  uint64_t ida = attach(a), idt = attach(t, "10.0.0.9"), idl = attach(l, "10.0.0.8");
  handle(ida, Message{.Type = "register_client", .Version = 1, .Name = "PC"});
  const std::string code = a->Pop().Code;
  ASSERT_EQ(signIn(idt, *t, ana_), "signed_in Ana Pérez");
  ASSERT_EQ(signIn(idl, *l, luis_), "signed_in Luis");
  handle(idt, Message{.Type = "join", .Name = "x", .Code = code});
  EXPECT_EQ(t->Next(), "join_pending");
  // Takes the join request, so that session_started is the next message the computer's side reads.
  a->Pop();
  hub_.Handle(ida, R"({"type":"approve"})");
  EXPECT_EQ(a->Next(), "session_started");
  EXPECT_EQ(t->Next(), "session_started");

  // Luis is renamed, Ana removed.
  hub_.SetTechnicians(registered({{luis_.pub, "Luis Gil", ""}}));
  EXPECT_EQ(t->Next(), "signed_out");
  EXPECT_TRUE(t->closed);
  Message ended = a->Pop();
  EXPECT_EQ(ended.Type, "session_ended");
  EXPECT_EQ(ended.Reason, "peer_disconnected");
  EXPECT_TRUE(l->got.empty());
  EXPECT_FALSE(l->closed);
  // The code works again once the session has ended, and the request shows the new name without
  // another sign-in.
  handle(idl, Message{.Type = "join", .Name = "x", .Code = code});
  EXPECT_EQ(l->Next(), "join_pending");
  EXPECT_EQ(a->Pop().PeerName, "Luis Gil");
}

TEST_F(IdentityTest, ATechnicianListsOnlyTheComputersInstalledForTheirKey) {
  std::shared_ptr<Recorder> d1, d2, d3, t, l;
  uint64_t id1 = attach(d1), id2 = attach(d2), id3 = attach(d3);
  const std::string c1 = registerDevice(id1, *d1, ana_, "Recepción").Code;
  const std::string c2 = registerDevice(id2, *d2, ana_, "Almacén\x1b[2J").Code;
  registerDevice(id3, *d3, luis_, "Caja");
  uint64_t idt = attach(t, "10.0.0.9"), idl = attach(l, "10.0.0.8");
  ASSERT_EQ(signIn(idt, *t, ana_), "signed_in Ana Pérez");

  // Puts 5 seconds between the registrations and the detach, which the comparison of the Since
  // values below relies on.
  clock_.Advance(5s);
  hub_.Detach(id2);
  auto list = devices(idt, *t);
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, protocol::DeviceInfo> byCode;
  // Indexed by code, so the test does not depend on the order of the list.
  for (auto& d : list) byCode[d.Code] = d;
  EXPECT_EQ(byCode[c1].Name, "Recepción");
  EXPECT_EQ(byCode[c1].User, "marta");
  EXPECT_TRUE(byCode[c1].Online);
  EXPECT_FALSE(byCode[c2].Online);
  EXPECT_EQ(byCode[c2].Name.find('\x1b'), std::string::npos);  // filtered for display
  EXPECT_GT(byCode[c2].Since, 1700000000);
  // The first computer registered 5 seconds before the second one detached, so this holds only if
  // Since for an online computer is later than its registration.
  EXPECT_GE(byCode[c1].Since, byCode[c2].Since);

  // Luis signed in sees only his; a connection not signed in sees nothing.
  ASSERT_EQ(signIn(idl, *l, luis_), "signed_in Luis");
  auto his = devices(idl, *l);
  ASSERT_EQ(his.size(), 1u);
  EXPECT_EQ(his[0].Name, "Caja");
  // Lists are counted like join attempts (burst 3, one used by the challenge), but the first one
  // after the sign-in came with it.
  devices(idl, *l);
  devices(idl, *l);
  // Sent by hand because devices() expects a list. The challenge and the two lists above have used
  // the 3 allowed.
  handle(idl, Message{.Type = "devices"});
  EXPECT_EQ(l->Next(), "rate_limited");
  // The held code leaves the list when its hold ends.
  clock_.Advance(31 * 24h);
  hub_.Sweep();
  // The one left is the computer still attached. The long advance also refilled the budget for
  // this request.
  EXPECT_EQ(devices(idt, *t).size(), 1u);
}

}  // namespace
}  // namespace qd::server

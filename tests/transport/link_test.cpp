// Link setup and the running link between two ends in one process over loopback UDP, with the
// signalling carried by an in-process pipe: modes, payloads, farewell, hostile datagrams,
// silence, a full receive queue, and every setup failure.
#include <algorithm>
#include <random>

#include "core/bytes.h"
#include "core/payload_kinds.h"
#include "link_fixture.h"
#include "relay/packets.h"
#include "transport/key_exchange.h"

namespace qd::transport {
namespace {

using namespace testlink;
using core::Context;

core::Result<std::vector<uint8_t>> recvWithin(Conn& c, core::Duration d) {
  return c.Recv(Context::Background().WithTimeout(d));
}

TEST(Link, DirectPathCarriesPayloadsAndEndsWithAFarewell) {
  SignalPipe pipe;
  std::mutex logMu;
  std::vector<std::string> logs;
  Options a;
  a.IncludeLoopback = true;
  a.Logf = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs.emplace_back(line);
  };
  Options t;
  t.IncludeLoopback = true;
  auto e = establishBoth(pipe, std::move(a), std::move(t));
  ASSERT_TRUE(e.agent && e.tech);
  EXPECT_EQ(e.agent->Mode(), "p2p");
  EXPECT_EQ(e.tech->Mode(), "p2p");
  EXPECT_EQ(e.agent->VerificationCode(), e.tech->VerificationCode());
  EXPECT_EQ(e.agent->VerificationCode().size(), 7u);
  // Both ends saw the same link: the session, both keys and both commitments.
  EXPECT_EQ(e.agent->Transcript(), e.tech->Transcript());
  EXPECT_TRUE(e.agent->Transcript().starts_with("qd-link-v1|sesion-de-prueba|"));
  EXPECT_EQ(std::count(e.agent->Transcript().begin(), e.agent->Transcript().end(), '|'), 5);
  EXPECT_EQ(e.agent->RemoteAddr().Port, e.tech->LocalAddr().Port);

  const std::string port = std::to_string(e.agent->LocalAddr().Port);
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "stun: stun: sin respuesta");
  EXPECT_EQ(logs[1], "NAT=unknown pública=<nil> local=:" + port);
  EXPECT_TRUE(logs[2].starts_with("candidatos propios=[")) << logs[2];
  EXPECT_NE(logs[2].find("127.0.0.1:" + port), std::string::npos) << logs[2];
  EXPECT_TRUE(logs[2].ends_with("] (NAT remoto=unknown)")) << logs[2];
  EXPECT_EQ(logs.back(), "P2P establecido con " + e.agent->RemoteAddr().String());

  // The largest payload both ways; one byte more is refused and nothing is sent.
  ASSERT_TRUE(e.agent->Send(payload(1200, 1)));
  auto big = payload(1201, 2);
  auto refused = e.agent->Send(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "transport: la carga supera 1200 bytes");
  ASSERT_TRUE(e.agent->Send(payload(0, 0)));
  ASSERT_TRUE(e.tech->Send(payload(7, 3)));
  auto got = recvWithin(*e.tech, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload(1200, 1));
  got = recvWithin(*e.tech, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  got = recvWithin(*e.agent, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload(7, 3));

  // Payloads queued before the farewell are still taken, then the reason.
  ASSERT_TRUE(e.agent->Send(payload(3, 9)));
  ASSERT_TRUE(e.tech->Done().WaitFor(0s) == false);
  std::this_thread::sleep_for(100ms);  // let the payload arrive before the close packets
  ASSERT_TRUE(e.agent->Close());
  ASSERT_TRUE(e.tech->Done().WaitFor(10s));
  EXPECT_EQ(e.tech->Err(), ErrPeerClosed);
  got = recvWithin(*e.tech, 1s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload(3, 9));
  got = recvWithin(*e.tech, 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "transport: el otro extremo cerró la sesión");
  EXPECT_EQ(e.agent->Err(), ErrConnClosed);
  auto after = e.agent->Send(payload(1, 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "transport: conexión cerrada");
  EXPECT_TRUE(e.agent->Close());  // again: nothing more, same reason
  EXPECT_EQ(e.agent->Err(), ErrConnClosed);
}

// Close from several threads at once (the session's end and the dispatcher's, say): each call
// returns after the farewell and the tasks' end, and the tasks are joined once.
TEST(Link, CloseFromSeveralThreadsAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SignalPipe pipe;
    Options a, t;
    a.IncludeLoopback = t.IncludeLoopback = true;
    auto e = establishBoth(pipe, std::move(a), std::move(t));
    ASSERT_TRUE(e.agent && e.tech);
    std::atomic<int> ready{0};
    std::vector<std::jthread> closers;
    for (int i = 0; i < 3; ++i) {
      closers.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        EXPECT_TRUE(e.agent->Close());
        EXPECT_TRUE(e.agent->Done().Fired());
      });
    }
    closers.clear();  // joins
    EXPECT_EQ(e.agent->Err(), ErrConnClosed);
    ASSERT_TRUE(e.tech->Done().WaitFor(10s));
    EXPECT_EQ(e.tech->Err(), ErrPeerClosed);
  }
}

TEST(Link, HostileDatagramsAreDroppedAndTheLinkStaysUp) {
  SignalPipe pipe;
  Middle m;
  auto e = establishThrough(m, pipe);
  ASSERT_TRUE(e.agent && e.tech);
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(e.agent->Send(payload(40, i)));
  for (uint8_t i = 0; i < 5; ++i) {
    auto got = recvWithin(*e.tech, 5s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload(40, i));
  }

  // The sealed packets carry the counters 1, 2, 3… in the clear, in the order sent.
  uint64_t expect = 1;
  for (auto& p : m.FromA()) {
    if (p.size() > 5 && p[4] == kSealed) {
      EXPECT_EQ(core::GetU64(p.data() + 5), expect++);
    }
  }
  EXPECT_EQ(expect, 6u);

  // Everything the agent sent so far, again, cut short, with one bit flipped; random bytes;
  // forged punches and sealed headers; from the middle and from a stranger.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> junk;
  for (auto& p : m.FromA()) {
    junk.push_back(p);
    junk.emplace_back(p.begin(), p.begin() + p.size() / 2);
    for (size_t bit = 0; bit < p.size() * 8; bit += 13) {
      auto f = p;
      f[bit / 8] ^= uint8_t(1u << (bit % 8));
      junk.push_back(f);
    }
  }
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> r(rng() % 1500);
    for (auto& b : r) b = uint8_t(rng());
    if (i % 3 == 0 && r.size() >= 5)
      r[0] = 'Q', r[1] = 'D', r[2] = 'P', r[3] = '1', r[4] = uint8_t(1 + i % 6);
    junk.push_back(r);
  }
  auto stranger = loopbackSocket();
  for (auto& j : junk) {
    m.SendToB(j);
    (void)stranger->WriteTo(j, e.tech->LocalAddr());
  }
  auto none = recvWithin(*e.tech, 500ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), core::ErrDeadlineExceeded)) << none.error().Message();
  EXPECT_FALSE(e.tech->Err());
  EXPECT_EQ(e.tech->Dropped(), 0u);

  ASSERT_TRUE(e.agent->Send(payload(10, 0xee)));
  auto got = recvWithin(*e.tech, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload(10, 0xee));
}

// Both ends through the middle, with keepalives every 100 ms and a 400 ms peer timeout.
Ends establishImpatient(Middle& m, SignalPipe& pipe) {
  Options a, t;
  a.KeepAlive = t.KeepAlive = 100ms;
  a.PeerTimeout = t.PeerTimeout = 400ms;
  return establishThrough(m, pipe, std::move(a), std::move(t));
}

TEST(Link, SilentPeerIsGivenUpAndKeepalivesAloneKeepTheLink) {
  SignalPipe pipe;
  Middle m;
  auto e = establishImpatient(m, pipe);
  ASSERT_TRUE(e.agent && e.tech);
  // No payloads for three times the limit: the keepalives keep both ends up.
  EXPECT_FALSE(e.agent->Done().WaitFor(1200ms));
  EXPECT_FALSE(e.tech->Done().Fired());

  m.DropFromB(true);
  auto silentSince = core::SteadyClock::now();
  ASSERT_TRUE(e.agent->Done().WaitFor(10s));
  // The peer's last keepalive left at most one interval before the silence began.
  EXPECT_GE(core::SteadyClock::now() - silentSince, 400ms - 100ms);
  EXPECT_EQ(e.agent->Err(), ErrPeerTimeout);
  auto r = recvWithin(*e.agent, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport: el otro extremo no responde");
}

// Punch packets authenticate with the session's punch key alone, so anyone who saw the set-up can
// replay them: on a running link they are answered but are no sign of the other end's life.
TEST(Link, ReplayedPunchPacketsDoNotKeepADeadLinkAlive) {
  SignalPipe pipe;
  Middle m;
  auto e = establishImpatient(m, pipe);
  ASSERT_TRUE(e.agent && e.tech);
  std::vector<uint8_t> punch;
  for (const auto& d : m.FromA()) {
    if (d.size() == kPunchLen && d[4] == kPunchRequest) punch = d;
  }
  ASSERT_FALSE(punch.empty());

  // The agent falls silent; its recorded punch request keeps arriving at the technician.
  m.HoldFromA(true);
  std::atomic<bool> stop{false};
  std::thread replayer([&] {
    while (!stop.load()) {
      m.SendToB(punch);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool gaveUp = e.tech->Done().WaitFor(10s);
  stop.store(true);
  replayer.join();
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(e.tech->Err(), ErrPeerTimeout);
}

TEST(Link, FullReceiveQueueDropsTheNewest) {
  SignalPipe pipe;
  Options a, t;
  a.IncludeLoopback = t.IncludeLoopback = true;
  auto e = establishBoth(pipe, std::move(a), std::move(t));
  ASSERT_TRUE(e.agent && e.tech);
  for (uint32_t i = 0; i <= kRecvQueue; ++i) {
    std::vector<uint8_t> p(4);
    core::PutU32(p.data(), i);
    ASSERT_TRUE(e.agent->Send(p));
    if (i % 256 == 255) std::this_thread::sleep_for(5ms);  // stay within the socket buffers
  }
  auto until = core::SteadyClock::now() + 10s;
  while (e.tech->Dropped() == 0 && core::SteadyClock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(e.tech->Dropped(), 1u);
  for (uint32_t i = 0; i < kRecvQueue; ++i) {
    auto got = recvWithin(*e.tech, 1s);
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    ASSERT_EQ(core::GetU32(got->data()), i);
  }
  EXPECT_FALSE(recvWithin(*e.tech, 100ms));
}

// A relay of the test: binds by token, forwards between the two bound endpoints, and can hold
// back the agent's data.
class ScriptedRelay {
 public:
  ScriptedRelay()
      : peer_([this](net::UDPConn& s, std::span<const uint8_t> d, const net::UDPAddr& from) {
          std::optional<net::UDPAddr> to;
          {
            std::lock_guard lock(mu_);
            if (relay::IsControl(d)) {
              auto c = relay::parseControl(d);
              if (c.rest == "tok-agente") agent_ = from;
              if (c.rest == "tok-tecnico") tech_ = from;
              ++binds_;
              std::vector<uint8_t> ok = {'Q', 'D', 'R', '1', 2};
              (void)s.WriteTo(ok, from);
              return;
            }
            if (agent_ && from == *agent_ && tech_) {
              if (hold_) {
                held_.emplace_back(d.begin(), d.end());
                return;
              }
              to = tech_;
            } else if (tech_ && from == *tech_ && agent_) {
              to = agent_;
            }
          }
          if (to) (void)s.WriteTo(d, *to);
        }) {}
  net::UDPAddr Addr() const { return peer_.Addr(); }
  void Hold(bool v) {
    std::lock_guard lock(mu_);
    hold_ = v;
  }
  std::vector<std::vector<uint8_t>> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // The technician's address is rewritten by every bind it repeats, so it is read under the lock.
  void Forward(std::span<const uint8_t> d) {
    std::optional<net::UDPAddr> to;
    {
      std::lock_guard lock(mu_);
      to = tech_;
    }
    ASSERT_TRUE(to) << "the technician has not bound";
    (void)peer_.Sock().WriteTo(d, *to);
  }
  int Binds() {
    std::lock_guard lock(mu_);
    return binds_;
  }

 private:
  std::mutex mu_;
  std::optional<net::UDPAddr> agent_, tech_;
  bool hold_ = false;
  int binds_ = 0;
  std::vector<std::vector<uint8_t>> held_;
  testing::UDPPeer peer_;
};

TEST(Link, ForcedRelayOnOneEndPutsBothOnTheRelay) {
  ScriptedRelay relay;
  SignalPipe pipe;
  Options a, t;
  a.IncludeLoopback = t.IncludeLoopback = true;
  a.ForceRelay = true;  // the technician's direct punch may succeed: both still use the relay
  a.KeepAlive = t.KeepAlive = 100ms;
  auto e = establishBoth(pipe, std::move(a), std::move(t), session("client", relay.Addr().String()),
                         session("operator", relay.Addr().String()));
  ASSERT_TRUE(e.agent && e.tech);
  EXPECT_EQ(e.agent->Mode(), "relay");
  EXPECT_EQ(e.tech->Mode(), "relay");
  EXPECT_EQ(e.agent->RemoteAddr(), relay.Addr());

  // A sealed packet of the agent's that authenticates, sent to the technician from another
  // address than the relay's, is dropped; the same packet through the relay is delivered.
  relay.Hold(true);
  ASSERT_TRUE(e.agent->Send(payload(12, 0x42)));
  auto until = core::SteadyClock::now() + 5s;
  std::vector<std::vector<uint8_t>> held;
  while (core::SteadyClock::now() < until) {
    held = relay.Held();
    bool sealedData = std::any_of(held.begin(), held.end(),
                                  [](auto& p) { return p.size() == 12 + kSealOverhead; });
    if (sealedData) break;
    std::this_thread::sleep_for(10ms);
  }
  auto data = std::find_if(held.begin(), held.end(),
                           [](auto& p) { return p.size() == 12 + kSealOverhead; });
  ASSERT_NE(data, held.end());
  auto stranger = loopbackSocket();
  ASSERT_TRUE(stranger->WriteTo(*data, e.tech->LocalAddr()));
  EXPECT_FALSE(recvWithin(*e.tech, 300ms));
  relay.Forward(*data);
  auto got = recvWithin(*e.tech, 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload(12, 0x42));
  // The running link repeats its bind with the keepalives.
  int binds = relay.Binds();
  std::this_thread::sleep_for(400ms);
  EXPECT_GT(relay.Binds(), binds);
}

TEST(Link, SetupFailures) {
  auto quick = [] {
    Options o;
    o.SignalTimeout = 300ms;
    o.PunchTimeout = 300ms;
    o.RelayTimeout = 300ms;
    return o;
  };
  // Bad punch keys, before anything is opened.
  for (std::string key : {"zz", "00ff", ""}) {
    SignalPipe pipe;
    auto s = session("client");
    s.PunchKey = key;
    auto r = Establish(Context::Background(), pipe.agent, s, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transport: punch_key inválida") << key;
  }
  {  // The other end never answers; other kinds of payloads and junk are skipped meanwhile.
    SignalPipe pipe;
    ASSERT_TRUE(pipe.toAgent.Send(std::string(R"({"kind":"punch_result","ok":true})")));
    ASSERT_TRUE(pipe.toAgent.Send(std::string("no es JSON")));
    auto r = Establish(Context::Background(), pipe.agent, session("client"), quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "transport: compromiso del otro extremo: tiempo de espera agotado");
    auto sent = pipe.toTech.Recv(Context::Background().WithTimeout(1s));
    ASSERT_TRUE(sent);
    auto own = protocol::ParseCommit(*sent);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->Kind, "commit");
    EXPECT_EQ(own->Hash.size(), 44u);
    // Without the other end's commitment this end shows nothing more, its key least of all.
    std::string more;
    EXPECT_EQ(pipe.toTech.TryRecv(more), core::RecvState::kEmpty) << more;
  }
  // No direct path (no usable candidates) and no relay offered, or the relay disabled: both
  // ends fail alike without contacting any relay.
  for (bool disable : {false, true}) {
    ScriptedRelay relay;
    SignalPipe pipe;
    auto none = [](std::vector<std::string>) {
      return std::vector<std::string>{"no-such-host.invalid:1"};
    };
    Options a = quick(), t = quick();
    a.FilterCandidates = t.FilterCandidates = none;
    a.DisableRelay = t.DisableRelay = disable;
    std::string relayAddr = disable ? relay.Addr().String() : "";
    auto ctx = Context::Background().WithTimeout(30s);
    auto techEnd = std::async(std::launch::async, [&] {
      return Establish(ctx, pipe.tech, session("operator", relayAddr), std::move(t));
    });
    auto ra = Establish(ctx, pipe.agent, session("client", relayAddr), std::move(a));
    auto rt = techEnd.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rt);
    EXPECT_EQ(ra.error().Message(), "transport: no se pudo establecer ni P2P ni relay");
    EXPECT_EQ(rt.error(), ErrNoPath);
    EXPECT_EQ(relay.Binds(), 0);
  }
  {  // The caller's context ends while the other end is awaited.
    SignalPipe pipe;
    Options o;
    auto ctx = Context::Background().WithCancel();
    auto r = std::async(std::launch::async, [&] {
      return Establish(ctx, pipe.agent, session("client"), std::move(o));
    });
    ASSERT_EQ(r.wait_for(200ms), std::future_status::timeout);
    ctx.Cancel();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto res = r.get();
    ASSERT_FALSE(res);
    EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  }
}

// What a hostile other end (or a server between the ends) may send in the key exchange: a key
// shown without a commitment, or one other than the committed key, is refused before anything
// is derived from it.
TEST(Link, KeyExchangeRefusesKeysItWasNotCommittedTo) {
  const std::string sid = session("operator").SessionID;
  auto key = newKeyPair(), other = newKeyPair();
  ASSERT_TRUE(key && other);
  auto commit = [&](std::string pub, std::string role) {
    return protocol::Marshal(protocol::Commit{.Hash = commitmentOf(pub, sid, role)});
  };
  auto candidates = [](std::string pub) {
    return protocol::Marshal(protocol::Candidates{.NAT = "cone", .Pub = pub});
  };
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    core::Error want;
    bool reflect = false;  // send the end's own payloads back to it instead
  };
  const Case cases[] = {
      {"candidates without a commitment", {candidates(key->pub)}, ErrUncommittedKey},
      {"another key than the committed one",
       {commit(key->pub, "operator"), candidates(other->pub)},
       ErrKeyMismatch},
      // The agent's own commitment and key sent back to it: not the other role's commitment.
      {"the end's own commitment reflected", {}, ErrKeyMismatch, true},
      {"a committed key that is no key",
       {commit("AAAA", "operator"), candidates("AAAA")},
       ErrBadPeerKey},
  };
  for (const auto& c : cases) {
    SignalPipe pipe;
    auto end = std::async(std::launch::async, [&] {
      Options o;
      o.SignalTimeout = 5s;
      return Establish(Context::Background(), pipe.agent, session("client"), std::move(o));
    });
    auto first = pipe.toTech.Recv(Context::Background().WithTimeout(5s));
    ASSERT_TRUE(first) << c.what;
    for (const auto& p : c.payloads) ASSERT_TRUE(pipe.toAgent.Send(std::string(p)));
    if (c.reflect) {
      ASSERT_TRUE(pipe.toAgent.Send(std::string(*first)));
      auto own = pipe.toTech.Recv(Context::Background().WithTimeout(5s));
      ASSERT_TRUE(own) << c.what;
      ASSERT_TRUE(pipe.toAgent.Send(std::string(*own)));
    }
    auto r = end.get();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().Message();
  }
  EXPECT_EQ(ErrKeyMismatch.Message(),
            "transport: la clave del otro extremo no coincide con la anunciada");
}

TEST(Link, CandidateList) {
  using IP = std::array<uint8_t, 4>;
  std::vector<IP> ifs = {{169, 254, 10, 1}, {192, 168, 1, 20}, {127, 0, 0, 1},
                         {0, 0, 0, 0},      {192, 168, 1, 20}, {10, 0, 0, 7}};
  stun::Addr v4{{203, 0, 113, 5}, 40000};
  stun::Addr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 6}, 40001};
  stun::Addr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40002};
  struct Case {
    std::optional<stun::Addr> pub;
    bool loopback;
    std::vector<std::string> want;
  } cases[] = {
      {v4, false, {"203.0.113.5:40000", "192.168.1.20:5000", "10.0.0.7:5000"}},
      {mapped, true, {"203.0.113.6:40001", "192.168.1.20:5000", "127.0.0.1:5000", "10.0.0.7:5000"}},
      {v6, false, {"192.168.1.20:5000", "10.0.0.7:5000"}},
      {std::nullopt, false, {"192.168.1.20:5000", "10.0.0.7:5000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gatherCandidates(5000, c.pub, c.loopback, ifs), c.want);
  EXPECT_TRUE(gatherCandidates(5000, std::nullopt, false, {{127, 0, 0, 1}}).empty());
  EXPECT_EQ(gatherCandidates(5000, std::nullopt, true, {}),
            std::vector<std::string>{"127.0.0.1:5000"});
}

TEST(Link, OnlyPictureDataMayWaitOrBeDropped) {
  namespace k = core::kinds;
  struct Case {
    uint8_t kind;
    std::vector<uint8_t> payload;
    net::Traffic want;
  };
  const Case cases[] = {
      {kKindData, {k::TileFragment, 1, 2}, net::Traffic::kBulk},
      {kKindData, {k::FrameEnd}, net::Traffic::kBulk},
      {kKindData, {k::FileDataChunk, 0, 0, 0, 1}, net::Traffic::kBulk},
      {kKindData, {k::FileDataAck}, net::Traffic::kUrgent},
      {kKindData, {k::FileChunk}, net::Traffic::kUrgent},
      {kKindData, {k::Input, 1}, net::Traffic::kUrgent},
      {kKindData, {k::Cursor}, net::Traffic::kUrgent},
      {kKindData, {k::InputAck}, net::Traffic::kUrgent},
      {kKindData, {k::ClipChunk}, net::Traffic::kUrgent},
      {kKindData, {k::Feedback}, net::Traffic::kUrgent},
      {kKindData, {k::TileRequest}, net::Traffic::kUrgent},
      {kKindData, {'p', 'i', 'n', 'g'}, net::Traffic::kUrgent},
      {kKindData, {}, net::Traffic::kUrgent},
      // A keepalive or farewell never waits, whatever its bytes.
      {kKindKeepalive, {k::TileFragment}, net::Traffic::kUrgent},
      {kKindClose, {}, net::Traffic::kUrgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.kind) << "/" << c.payload.size());
    EXPECT_EQ(trafficOf(c.kind, c.payload), c.want);
  }
}

}  // namespace
}  // namespace qd::transport

// The signalling client against a scripted WebSocket server that plays the signalling server
// message by message: the welcome check, registration, join requests and answers, the end of a
// session, the two queues and their limits.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "signal/signal.h"
#include "support/script_server.h"

namespace qd::signal {
namespace {

using core::Context;
using testing::ClientFrame;
using testing::Frame;
using testing::ScriptServer;
using testing::ServerConn;
using namespace std::chrono_literals;

// Checks Signal from both ends of a local WebSocket: a script plays the server on one connection
// while the test calls the client and compares what it returns. Where the client's own messages
// matter, the script hands them back through a promise. Many scripts finish with recv() or
// Stall(), so that they are still running while the client is checked. Locals that a script
// captures by reference are declared before its server, and the server before the Signal, so
// destruction runs from the client back to the data the script uses.
constexpr std::string_view kWelcome = R"({"type":"welcome","version":1})";

// The server's side of one connection: JSON text messages out, the client's text messages in.
struct Peer {
  ServerConn& c;
  void send(std::string_view json) { c.Write(Frame(1, json)); }
  // The next text message of the client (pongs skipped); "close:CODE" for a Close frame.
  std::string recv() {
    for (;;) {
      ClientFrame f = c.ReadFrame();
      if (f.opcode == 1) return f.payload;
      if (f.opcode == 8) {
        // The close code is the first two payload bytes, high byte first: 0x03 0xE8 gives (3 << 8)
        // | 232 = 1000. The casts keep 0xE8 from turning negative where char is signed. A Close
        // frame without a code reads as "close:0".
        int code = f.payload.size() >= 2 ? (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]) : 0;
        return "close:" + std::to_string(code);
      }
    }
  }
};

// A server that greets with `welcome` and then runs the case's script.
ScriptServer serve(std::function<void(Peer&)> script, std::string welcome = std::string(kWelcome)) {
  // The script and the greeting are captured by value because the lambda is handed to the returned
  // server and is used after this function's parameters are gone. An empty greeting sends nothing,
  // which leaves the first message to the script.
  return ScriptServer([script, welcome](ServerConn& c) {
    c.Handshake();
    Peer p{c};
    if (!welcome.empty()) p.send(welcome);
    script(p);
  });
}

std::string url(const ScriptServer& s) { return fmt::format("ws://127.0.0.1:{}/ws", s.Port()); }

std::unique_ptr<Signal> mustDial(const ScriptServer& s) {
  auto sig = Signal::Dial(Context::Background().WithTimeout(10s), url(s));
  // ASSERT_TRUE needs a function returning void, so a failed dial is recorded here and comes back
  // as null; callers assert on the pointer before they use it.
  EXPECT_TRUE(sig) << sig.error().Message();
  return sig ? std::move(*sig) : nullptr;
}

// Gives null when the error is of another kind, so the tests check the pointer before reading
// Reason.
const EndedError* ended(const core::Error& e) { return core::As<EndedError>(e); }

TEST(Dial, RequiresWelcomeVersionOne) {
  struct Case {
    std::string first, wantErr;
  } cases[] = {
      {R"({"type":"welcome","version":1})", ""},
      {R"({"type":"welcome","version":2})", "client: servidor incompatible (welcome v2)"},
      {R"({"type":"welcome"})", "client: servidor incompatible (welcome v0)"},
      {R"({"type":"session_created","version":1})", "client: servidor incompatible (session_created v1)"},
      // "signal" messages go to their own queue: the first control message is what counts.
      {R"({"type":"signal","data":{"kind":"x"}})" "\n" R"({"type":"welcome","version":1})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.first);
    std::promise<std::string> reply;
    auto srv = serve([&](Peer& p) {
      // A newline in the case separates two messages. Without one, find gives npos, and substr(0,
      // npos) sends the whole string as the only message.
      size_t nl = tc.first.find('\n');
      p.send(tc.first.substr(0, nl));
      if (nl != std::string::npos) p.send(tc.first.substr(nl + 1));
      // One recv serves both outcomes: an accepted client sends "end" from the test below, while a
      // refused one is expected to close the connection.
      reply.set_value(p.recv());
    }, "");
    auto sig = Signal::Dial(Context::Background().WithTimeout(10s), url(srv));
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(sig) << sig.error().Message();
      ASSERT_TRUE((*sig)->End());
      EXPECT_EQ(reply.get_future().get(), R"({"type":"end"})");
    } else {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().Message(), tc.wantErr);
      // Dial returned no Signal that the test could close, so this Close frame has to come from
      // Dial itself: a refused server still gets a normal close with 1000.
      EXPECT_EQ(reply.get_future().get(), "close:1000");
    }
  }
}

TEST(Dial, FailsWhenTheServerSaysNothingInTime) {
  // The WebSocket handshake is answered and only the greeting is held back, so the deadline given
  // to Dial must also cover the wait for "welcome".
  auto srv = serve([](Peer& p) { p.c.Stall(); }, "");
  auto sig = Signal::Dial(Context::Background().WithTimeout(200ms), url(srv));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), core::ErrDeadlineExceeded);
}

// The sent text is compared whole, which fixes the order of the fields and the absence of empty
// ones: with an empty code and token, neither "code" nor "reclaim" may appear. The reply is the
// same in each case, since only the request differs.
TEST(Register, SendsEachFormAndReturnsTheRegistration) {
  struct Case {
    std::string name;
    std::function<core::Result<Registration>(Signal&)> call;
    std::string wantSent;
  } cases[] = {
      {"first attended", [](Signal& s) { return s.RegisterClientKeep(Context::Background(), "PC-1", "", ""); },
       R"({"type":"register_client","version":1,"name":"PC-1"})"},
      {"attended keeping the code",
       [](Signal& s) { return s.RegisterClientKeep(Context::Background(), "PC-1", "123456789", "tok"); },
       R"({"type":"register_client","version":1,"name":"PC-1","code":"123456789","reclaim":"tok"})"},
      {"unattended",
       [](Signal& s) { return s.RegisterDevice(Context::Background(), "PC-1", "windows", "", "", "KEY"); },
       R"({"type":"register_client","version":1,"name":"PC-1","unattended":true,"tech_key":"KEY","os":"windows"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::string> sent;
    auto srv = serve([&](Peer& p) {
      sent.set_value(p.recv());
      p.send(R"({"type":"join_cancelled"})");  // not awaited: skipped
      p.send(R"({"type":"session_created","session_id":"s1","code":"123456789","expires_at":1800000000,"reclaim":"r1"})");
      p.recv();
    });
    auto sig = mustDial(srv);
    ASSERT_TRUE(sig);
    auto reg = tc.call(*sig);
    ASSERT_TRUE(reg) << reg.error().Message();
    EXPECT_EQ(sent.get_future().get(), tc.wantSent);
    EXPECT_EQ(reg->SessionID, "s1");
    EXPECT_EQ(reg->Code, "123456789");
    EXPECT_EQ(reg->Reclaim, "r1");
    // "expires_at" travels as Unix seconds; converting the time point back must give the same
    // number.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(reg->ExpiresAt), 1800000000);
  }
}

// Registration can be stopped by an "error" message or by the end of the session, and the two must
// stay distinguishable. An "error" without details still gives a ServerError, with an empty
// message and the code "unknown", which is why the expected text has two spaces after "servidor:".
TEST(Register, ServerErrorsAndEndsStopTheWait) {
  struct Case {
    std::string answer, wantErr, wantCode;
  } cases[] = {
      {R"({"type":"error","error":{"code":"bad_version","message":"versión no admitida"}})",
       "servidor: versión no admitida (bad_version)", "bad_version"},
      {R"({"type":"error"})", "servidor:  (unknown)", "unknown"},
      {R"({"type":"session_ended","reason":"shutdown"})", "sesión terminada: shutdown", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    auto srv = serve([&](Peer& p) {
      p.recv();
      p.send(tc.answer);
      p.recv();
    });
    auto sig = mustDial(srv);
    ASSERT_TRUE(sig);
    auto reg = sig->RegisterClientKeep(Context::Background(), "PC", "", "");
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(), tc.wantErr);
    // The type of the error selects the checks: a ServerError carries the server's code, and
    // anything else must match ErrEnded and leave its reason in EndReason(). The empty wantCode of
    // the "session_ended" case is therefore not compared.
    if (auto* se = core::As<ServerError>(reg.error())) {
      EXPECT_EQ(se->Code, tc.wantCode);
    } else {
      EXPECT_TRUE(core::Is(reg.error(), ErrEnded));
      EXPECT_EQ(sig->EndReason(), "shutdown");
    }
  }
}

// The code goes into the dialogue and is read aloud: anything but digits is the server's
// attempt to write lines of its own, refused as a protocol error.
TEST(Register, CodesOtherThanDigitsAreRefused) {
  // Each value breaks the rule differently. The "\\n" reaches the client as a JSON escape and
  // decodes to a real line break; "12a456789" has one letter; the 33 ones are all digits, so that
  // case is refused for its length; the last holds Arabic-Indic digits, which shows that only
  // ASCII digits count.
  for (std::string code : {std::string("123\\n  Código de verificación:  000 000"),
                           std::string("12a456789"), std::string(""), std::string(33, '1'),
                           std::string("١٢٣")}) {
    SCOPED_TRACE(code);
    auto srv = serve([&](Peer& p) {
      p.recv();
      p.send(fmt::format(
          R"({{"type":"session_created","session_id":"s1","code":"{}","expires_at":1800000000}})",
          code));
      p.recv();
    });
    auto sig = mustDial(srv);
    ASSERT_TRUE(sig);
    auto reg = sig->RegisterClientKeep(Context::Background(), "PC", "", "");
    ASSERT_FALSE(reg);
    EXPECT_TRUE(reg.error().Message().starts_with(
        "client: el servidor dio un código de asistencia no válido"))
        << reg.error().Message();
  }
}

// The script and the client move in step: each recv() holds the script until the client has
// answered the request before it. What the script sends between two recv() calls may already be
// queued when the client makes its next call, so each call must take only what belongs to it.
TEST(Join, WaitSkipsNoiseAndCancellationsThenApproveOrReject) {
  std::promise<std::vector<std::string>> sent;
  auto srv = serve([&](Peer& p) {
    std::vector<std::string> got;
    p.c.Write(Frame(2, "{\"type\":\"join_request\"}"));  // binary: skipped
    p.send("esto no es JSON");
    p.send(R"({"type":"join_cancelled","reason":"timeout"})");  // nothing pending: skipped
    p.send(R"({"type":"join_request","peer_name":"Ana","peer_addr":"192.0.2.1:5000","auth":"tok"})");
    got.push_back(p.recv());  // reject
    // The server's answer to the reject must not surface as the result of the next
    // WaitJoinRequest, which has to return Luis.
    p.send(R"({"type":"join_cancelled","reason":"rejected"})");
    p.send(R"({"type":"join_request","peer_name":"Luis","peer_addr":"192.0.2.2:5000"})");
    got.push_back(p.recv());  // approve
    p.send(R"({"type":"session_started","session":{"session_id":"S","role":"client","peer_name":"Luis",)"
           R"("punch_key":"00ff","stun_servers":["127.0.0.1:3478"],"relay":{"addr":"127.0.0.1:3479","token":"t"}}})");
    // This follows "session_started" directly, so Approve has to stop at its own answer and leave
    // the request for the next WaitJoinRequest.
    p.send(R"({"type":"join_request","peer_name":"Eva"})");
    got.push_back(p.recv());  // approve, answered without a session record
    p.send(R"({"type":"session_started"})");
    p.send(R"({"type":"join_request","peer_name":"Iker"})");
    // The withdrawal is sent before the script reads the approve. WaitJoinRequest still returns
    // Iker's request, Approve still sends its message, and only then does the withdrawal come back
    // as the result, which is why four answers are expected at the end.
    p.send(R"({"type":"join_cancelled","reason":"withdrawn"})");  // while the person decides
    got.push_back(p.recv());  // approve
    sent.set_value(got);
    p.recv();
  });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  Context bg = Context::Background();

  auto j1 = sig->WaitJoinRequest(bg);
  ASSERT_TRUE(j1) << j1.error().Message();
  EXPECT_EQ(j1->OperatorName, "Ana");
  EXPECT_EQ(j1->OperatorAddr, "192.0.2.1:5000");
  EXPECT_EQ(j1->Auth, "tok");
  EXPECT_TRUE(sig->Reject(bg));

  auto j2 = sig->WaitJoinRequest(bg);
  ASSERT_TRUE(j2) << j2.error().Message();
  EXPECT_EQ(j2->OperatorName, "Luis");
  auto s2 = sig->Approve(bg);
  ASSERT_TRUE(s2) << s2.error().Message();
  ASSERT_TRUE(s2->has_value());
  EXPECT_EQ((*s2)->SessionID, "S");
  EXPECT_EQ((*s2)->STUNServers, std::vector<std::string>{"127.0.0.1:3478"});
  EXPECT_EQ((*s2)->Relay.Token, "t");

  ASSERT_TRUE(sig->WaitJoinRequest(bg));
  auto s3 = sig->Approve(bg);
  ASSERT_TRUE(s3) << s3.error().Message();
  // A start without a session record counts as success with an empty optional, so callers must
  // check has_value() as well as the result.
  EXPECT_FALSE(s3->has_value());

  ASSERT_TRUE(sig->WaitJoinRequest(bg));
  auto s4 = sig->Approve(bg);
  ASSERT_FALSE(s4);
  ASSERT_NE(ended(s4.error()), nullptr);
  EXPECT_EQ(ended(s4.error())->Reason, "withdrawn");
  EXPECT_FALSE(sig->Ended().Fired()) << "a withdrawn request does not end the registration";

  EXPECT_EQ(sent.get_future().get(),
            (std::vector<std::string>{R"({"type":"reject"})", R"({"type":"approve"})", R"({"type":"approve"})",
                                      R"({"type":"approve"})"}));
}

TEST(End, ServerEndAndLostConnectionEndEveryWait) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> script;
    std::string wantReason;
  } cases[] = {
      {"expired, then the connection drops",
       [](Peer& p) {
         p.send(R"({"type":"session_ended","reason":"expired"})");
         p.c.Drop();
       },
       "expired"},
      {"connection dropped", [](Peer& p) { p.c.Drop(); }, "connection_lost"},
      {"server Close frame", [](Peer& p) { p.c.Write(testing::CloseFrame(1001, "bye")); p.c.Stall(); },
       "connection_lost"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> go;
    auto srv = serve([&](Peer& p) {
      // The script holds back until the client is dialled and the waiter launched; otherwise the
      // connection could drop while Dial was still running. The waiter may or may not be blocked
      // by then, and the result must be the same.
      go.get_future().wait();
      tc.script(p);
    });
    auto sig = mustDial(srv);
    ASSERT_TRUE(sig);
    auto waiter = std::async(std::launch::async, [&] { return sig->WaitJoinRequest(Context::Background()); });
    go.set_value();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto r = waiter.get();
    ASSERT_FALSE(r);
    ASSERT_NE(ended(r.error()), nullptr) << r.error().Message();
    EXPECT_EQ(ended(r.error())->Reason, tc.wantReason);
    EXPECT_TRUE(core::Is(r.error(), ErrEnded));
    EXPECT_EQ(r.error().Message(), "sesión terminada: " + tc.wantReason);
    EXPECT_TRUE(sig->Ended().WaitFor(10s));
    // The first wait does not use up the end: a call made afterwards, even on the other queue,
    // must fail with it too.
    auto later = sig->RecvSignal(Context::Background());
    ASSERT_FALSE(later);
    EXPECT_TRUE(core::Is(later.error(), ErrEnded));
    sig->Close();
    EXPECT_EQ(sig->EndReason(), tc.wantReason) << "the first reason recorded wins";
  }
}

TEST(Queues, ControlQueueKeepsTheLast32AndDeliversThemAfterTheDrop) {
  auto srv = serve([](Peer& p) {
    p.recv();  // the client's go-ahead: a flood before Dial took "welcome" would push it out
    for (int i = 0; i < 40; ++i) p.send(fmt::format(R"({{"type":"join_request","peer_name":"t{}"}})", i));
    p.c.Drop();
  });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  // End() serves here as the message that releases the script; the flood begins only after Dial
  // has returned.
  ASSERT_TRUE(sig->End());
  ASSERT_TRUE(sig->Ended().WaitFor(10s));  // the reader saw all 40 and then the drop
  // Of 40 requests the queue keeps 32, so the oldest 40 - 32 = 8, t0 to t7, are gone and the first
  // one delivered is t8.
  for (int i = 8; i < 40; ++i) {
    auto m = sig->Next(Context::Background());
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->PeerName, fmt::format("t{}", i));
  }
  // The end is reported only after the queue is empty, so messages received before the drop are
  // not lost to it.
  auto end = sig->Next(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "sesión terminada: connection_lost");
}

// Signals and requests arrive alternately, but the test reads all the signals first. The requests
// must therefore wait in a queue of their own without blocking the reader or changing order. Five
// of each stays below the limit of 32, so nothing is pushed out.
TEST(Queues, SignalsTravelInOrderBesideControlMessages) {
  std::promise<std::vector<std::string>> sent;
  auto srv = serve([&](Peer& p) {
    for (int i = 0; i < 5; ++i) {
      p.send(fmt::format(R"({{"type":"signal","data":{{"kind":"candidates","n":{}}}}})", i));
      p.send(fmt::format(R"({{"type":"join_request","peer_name":"c{}"}})", i));
    }
    // A braced list evaluates its elements from left to right, so the first recv() result is the
    // first message sent.
    std::vector<std::string> got{p.recv(), p.recv()};
    sent.set_value(got);
    p.recv();
  });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  for (int i = 0; i < 5; ++i) {
    auto s = sig->RecvSignal(Context::Background());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(*s, fmt::format(R"({{"kind":"candidates","n":{}}})", i));
  }
  for (int i = 0; i < 5; ++i) {
    auto j = sig->WaitJoinRequest(Context::Background());
    ASSERT_TRUE(j);
    EXPECT_EQ(j->OperatorName, fmt::format("c{}", i));
  }
  protocol::Candidates cand;
  cand.NAT = "cone";
  cand.Pub = "AAAA";
  // The script reads exactly two messages, and the first must be the candidates, so anything sent
  // for this refused text would show up in the comparison below.
  EXPECT_FALSE(sig->SendSignal("{not json"));  // refused, nothing sent
  ASSERT_TRUE(sig->SendSignal(cand));
  ASSERT_TRUE(sig->SendSignal(protocol::punchResult{}));
  EXPECT_EQ(sent.get_future().get(),
            (std::vector<std::string>{
                R"({"type":"signal","data":{"kind":"candidates","nat":"cone","candidates":null,"pub":"AAAA"}})",
                R"({"type":"signal","data":{"kind":"punch_result","ok":false}})"}));
}

TEST(Queues, ContextEndsWaitsAndCloseWakesABlockedRecvSignal) {
  auto srv = serve([](Peer& p) { p.c.Stall(); });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  // A wait that runs out of time fails with the deadline error and leaves the Signal usable: the
  // RecvSignal below still blocks on it until Close.
  auto timed = sig->WaitJoinRequest(Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), core::ErrDeadlineExceeded);

  auto blocked = std::async(std::launch::async, [&] { return sig->RecvSignal(Context::Background()); });
  // Gives the other thread time to block inside RecvSignal, so that Close has a waiter to wake.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sig->Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  ASSERT_NE(ended(r.error()), nullptr);
  // A local Close gives a blocked waiter the same reason as a dropped connection.
  EXPECT_EQ(ended(r.error())->Reason, "connection_lost");
  auto w = sig->End();
  ASSERT_FALSE(w);
  // Sending after Close fails with the connection's own error, not with the end of the session.
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
}

TEST(Queues, AFullSignalQueueHoldsTheReaderButNeverClose) {
  // Nobody reads signals: after 32 the reader waits for room, so the control message behind
  // them stays unread; Close must still stop the reader at once.
  auto srv = serve([](Peer& p) {
    // In the format string "{{" and "}}" stand for single braces and "{}" for the number, so i = 7
    // sends {"type":"signal","data":7}.
    for (int i = 0; i < 40; ++i) p.send(fmt::format(R"({{"type":"signal","data":{}}})", i));
    p.send(R"({"type":"join_request","peer_name":"late"})");
    p.c.Stall();
  });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  // The timeout is the expected result: with 32 signals queued and none taken, the reader is held
  // at the next one and does not reach "late". Getting the request here would mean that signals
  // had been dropped or the queue had grown.
  auto j = sig->WaitJoinRequest(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), core::ErrDeadlineExceeded);
  // Close runs on another thread so that a hang shows up as a failed 5 s wait.
  auto closing = std::async(std::launch::async, [&] { return sig->Close(); });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "Close waited on a slow consumer";
  EXPECT_TRUE(closing.get());
}

// Once the link is set up (or its set-up failed) nobody reads signals: the reader drops them
// and the control messages behind them still arrive.
TEST(Queues, SignalsAfterTheLinkSetUpAreDroppedAndCounted) {
  std::promise<void> connected;
  auto srv = serve([&](Peer& p) {
    // The signals must leave only after Connect has failed. Sent earlier, some would go into the
    // queue instead of being dropped, and the count below would fall short of 40.
    connected.get_future().wait();
    for (int i = 0; i < 40; ++i) p.send(fmt::format(R"({{"type":"signal","data":{}}})", i));
    p.send(R"({"type":"session_ended","reason":"peer_left"})");
    p.c.Stall();
  });
  auto sig = mustDial(srv);
  ASSERT_TRUE(sig);
  // A session without any way to reach the peer: the set-up fails at once.
  auto link = sig->Connect(Context::Background().WithTimeout(200ms), protocol::SessionInfo{},
                           transport::Options{});
  EXPECT_FALSE(link);
  connected.set_value();
  // "session_ended" comes behind 40 signals, more than the 32 the queue holds, so a reader that
  // still waited for room would never reach it.
  ASSERT_TRUE(sig->Ended().WaitFor(10s))
      << "the end behind the signals was never read";
  EXPECT_EQ(sig->EndReason(), "peer_left");
  // Messages are read in order, so once the end has been seen all 40 signals before it have been
  // counted.
  EXPECT_EQ(sig->DroppedSignals(), 40u);
}

}  // namespace
}  // namespace qd::signal

// The WebSocket client against a scripted loopback server that sends exactly the bytes each
// case needs: handshake checks, frame decoding errors with the Close frame they send, the
// message size limit, deadlines, and the encoding of what the client writes.
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "certs/certs.h"
#include "net/net.h"
#include "support/script_server.h"
#include "ws/proxy.h"
#include "ws/url.h"
#include "ws/websocket.h"

namespace qd::ws {
namespace {

using core::Context;
using testing::ClientFrame;
using testing::CloseFrame;
using testing::Frame;
using testing::ScriptServer;
using testing::ServerConn;
using namespace std::chrono_literals;

std::string url(const ScriptServer& s, std::string_view path = "/ws") {
  return fmt::format("ws://127.0.0.1:{}{}", s.Port(), path);
}

std::unique_ptr<Conn> mustDial(const ScriptServer& s) {
  auto c = Dial(Context::Background(), url(s));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(URL, ParsesWhatTheClientDials) {
  struct Case {
    std::string in, addr, host, requestURI;
  } cases[] = {
      {"wss://example.com/ws", "example.com:443", "example.com", "/ws"},
      {"wss://example.com:8443", "example.com:8443", "example.com:8443", "/"},
      {"ws://[::1]/", "[::1]:80", "[::1]", "/"},
      {"ws://[::1]:9000/a?b=c#frag", "[::1]:9000", "[::1]:9000", "/a?b=c"},
      {"WS://Host.Example:80/p%20q?x", "Host.Example:80", "Host.Example:80", "/p%20q?x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(dialAddress(*u), tc.addr);
    EXPECT_EQ(u->Host, tc.host);
    EXPECT_EQ(u->RequestURI(), tc.requestURI);
  }
  for (std::string bad : {"localhost", "ws:/x", "ws://", "ws://user:pw@host/", "ws://h:0/", "ws://h:65536/",
                          "ws://h:8a/", "ws://h:/", "ws://[::1/", "ws://[zz]/", "ws://h/a b", "ws://h/%zz",
                          "ws://h/\r\nX: y", "1ws://h/"}) {
    SCOPED_TRACE(bad);
    auto u = ParseURL(bad);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Message().starts_with("websocket: URL no válida")) << u.error().Message();
  }
}

TEST(Handshake, ComputeAcceptMatchesTheRFCExample) {
  EXPECT_EQ(computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, HeaderContainsToken) {
  Response r;
  r.Headers = {{"upgrade", "h2c ,  WebSocket "}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"}};
  EXPECT_TRUE(headerContainsToken(r, "Upgrade", "websocket"));
  EXPECT_TRUE(headerContainsToken(r, "CONNECTION", "upgrade"));  // found in the second value
  EXPECT_FALSE(headerContainsToken(r, "Upgrade", "web"));
  EXPECT_FALSE(headerContainsToken(r, "Sec-WebSocket-Protocol", "websocket"));
}

TEST(Handshake, SendsTheRequestLinesInOrder) {
  std::promise<std::string> req;
  ScriptServer srv([&](ServerConn& c) { req.set_value(c.Handshake()); });
  DialOptions opts;
  opts.Header["X-Extra"] = {"a", "b"};
  auto c = Dial(Context::Background(), url(srv, "/ws?x=1"), &opts);
  ASSERT_TRUE(c) << c.error().Message();
  std::string r = req.get_future().get();
  std::string head = fmt::format(
      "GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: ",
      srv.Port());
  ASSERT_TRUE(r.starts_with(head)) << r;
  std::string key = r.substr(head.size(), r.find("\r\n", head.size()) - head.size());
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(r.substr(head.size() + 24), "\r\nSec-WebSocket-Version: 13\r\nX-Extra: a\r\nX-Extra: b\r\n\r\n");
}

TEST(Handshake, DialsAnIPv6LiteralInBrackets) {
  std::promise<std::string> req;
  std::unique_ptr<ScriptServer> srv;
  try {
    srv = std::make_unique<ScriptServer>([&](ServerConn& c) { req.set_value(c.Handshake()); }, std::nullopt, true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto c = Dial(Context::Background(), fmt::format("ws://[::1]:{}", srv->Port()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), fmt::format("[::1]:{}", srv->Port()));
  std::string r = req.get_future().get();
  EXPECT_TRUE(r.starts_with(fmt::format("GET / HTTP/1.1\r\nHost: [::1]:{}\r\n", srv->Port()))) << r;
}

TEST(Handshake, RefusesUnsupportedSchemesAndInjectedHeadersWithoutDialling) {
  ScriptServer srv([](ServerConn&) {});
  auto http = Dial(Context::Background(), fmt::format("http://127.0.0.1:{}/ws", srv.Port()));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Message(), "websocket: esquema no soportado \"http\"");
  DialOptions opts;
  opts.Header["X-A"] = {"v\r\nX-Injected: 1"};
  auto inj = Dial(Context::Background(), url(srv), &opts);
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().Message(), "websocket: cabecera no válida \"X-A\"");
  EXPECT_EQ(srv.Accepted(), 0);
}

// Answers the upgrade with a hand-written response; the accept value replaces {accept}.
std::function<void(ServerConn&)> answer(std::string response) {
  return [response](ServerConn& c) {
    std::string req = c.ReadUntil("\r\n\r\n");
    size_t at = req.find("Sec-WebSocket-Key: ") + 19;
    std::string key = req.substr(at, 24);
    std::string r = response;
    if (size_t p = r.find("{accept}"); p != std::string::npos) r.replace(p, 8, testing::AcceptFor(key));
    c.Write(r);
    c.WaitEOF();
  };
}

TEST(Handshake, ChecksTheServersAnswer) {
  struct Case {
    std::string name, response, wantErr;  // empty wantErr: accepted
  } cases[] = {
      {"token list, mixed case, no Connection header",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c ,  WebSocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", ""},
      {"no Upgrade header", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket: respuesta de handshake inválida"},
      {"wrong accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
       "websocket: respuesta de handshake inválida"},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "websocket: handshake rechazado: 200 OK"},
      {"status 403 reason with spaces", "HTTP/1.1 403 Acceso denegado\r\n\r\n",
       "websocket: handshake rechazado: 403 Acceso denegado"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "websocket: respuesta HTTP mal formada: línea de estado"},
      {"folded header", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n continued\r\n\r\n",
       "websocket: respuesta HTTP mal formada: cabecera plegada"},
      {"header without colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n",
       "websocket: respuesta HTTP mal formada: cabecera sin nombre"},
      {"endless header line", "HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "websocket: línea de respuesta HTTP demasiado larga"},
      {"cut short", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n", "websocket: respuesta HTTP ilegible: EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto script = answer(tc.response);
    if (tc.name == "cut short") {
      script = [r = tc.response](ServerConn& c) {
        c.ReadUntil("\r\n\r\n");
        c.Write(r);
        c.Drop();
      };
    }
    ScriptServer srv(script);
    auto c = Dial(Context::Background(), url(srv));
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(c) << c.error().Message();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), tc.wantErr);
    }
  }
}

TEST(Handshake, ManyHeadersAreBounded) {
  std::string resp = "HTTP/1.1 101 OK\r\n";
  for (int i = 0; i < 200; ++i) resp += fmt::format("X-{}: v\r\n", i);
  ScriptServer srv(answer(resp + "\r\n"));
  auto c = Dial(Context::Background(), url(srv));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "websocket: cabeceras de respuesta HTTP demasiado grandes");
}

TEST(Handshake, ContextBoundsTheUpgradeExchange) {
  ScriptServer srv([](ServerConn& c) { c.Stall(); });  // accepts, never answers
  auto timed = Dial(Context::Background().WithTimeout(100ms), url(srv));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), core::ErrDeadlineExceeded) << timed.error().Message();

  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = Dial(ctx, url(srv));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), core::ErrCanceled) << cancelled.error().Message();
}

// A context without a deadline still bounds the dial: a server that completes the connection
// and never answers the upgrade does not hold the caller for ever.
TEST(Handshake, DialWithoutDeadlineIsBounded) {
  ScriptServer srv([](ServerConn& c) { c.Stall(); });  // accepts, never answers
  DialOptions opts;
  opts.DialTimeout = 200ms;
  auto c = Dial(Context::Background(), url(srv), &opts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), core::ErrDeadlineExceeded) << c.error().Message();

  // The caller's own context, with or without a deadline, is left running for what follows.
  ScriptServer ok([](ServerConn& c) { c.Handshake(); });
  for (Context ctx : {Context::Background().WithCancel(), Context::Background().WithTimeout(30s)}) {
    auto d = Dial(ctx, url(ok), &opts);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_FALSE(ctx.IsDone());
  }
}

TEST(Framing, BytesGluedBehindTheResponseAreTheFirstFrame) {
  ScriptServer srv([](ServerConn& c) {
    c.Handshake(Frame(1, "hola") + Frame(2, std::string("\x00\x01", 2)));
    c.WaitEOF();
  });
  auto c = mustDial(srv);
  auto m1 = c->ReadMessage();
  ASSERT_TRUE(m1) << m1.error().Message();
  EXPECT_EQ(m1->Type, TextMessage);
  EXPECT_EQ(m1->Text(), "hola");
  auto m2 = c->ReadMessage();
  ASSERT_TRUE(m2) << m2.error().Message();
  EXPECT_EQ(m2->Type, BinaryMessage);
  EXPECT_EQ(m2->Data, (std::vector<uint8_t>{0, 1}));
}

TEST(Framing, FragmentsWithAPingBetweenAreOneMessageAndThePongGoesFirst) {
  std::promise<std::vector<ClientFrame>> seen;
  ScriptServer srv([&](ServerConn& c) {
    c.Handshake();
    c.Write(Frame(1, "uno ", false) + Frame(0, "dos ", false) + Frame(9, "p!") + Frame(0, "tres", true));
    std::vector<ClientFrame> frames{c.ReadFrame(), c.ReadFrame()};
    seen.set_value(frames);
  });
  auto c = mustDial(srv);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Text(), "uno dos tres");
  ASSERT_TRUE(c->WriteMessage(TextMessage, "ack"));
  auto frames = seen.get_future().get();
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "p!");
  EXPECT_EQ(frames[1].opcode, 1);
  EXPECT_EQ(frames[1].payload, "ack");
}

TEST(Framing, EmptyMessageHasAnEmptyPayload) {
  ScriptServer srv([](ServerConn& c) {
    c.Handshake(Frame(1, ""));
    c.WaitEOF();
  });
  auto c = mustDial(srv);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Type, TextMessage);
  EXPECT_TRUE(m->Data.empty());
}

// Each case: bytes the server sends after the handshake, the error the client must return and
// the Close frame it must send (code 0: none).
TEST(Framing, ProtocolFaultsAreAnsweredWithTheRightClose) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  std::string hugeLen = std::string("\x82\x7f", 2) + std::string("\x40\x00\x00\x00\x00\x00\x00\x01", 8);
  struct Case {
    std::string name, bytes, wantErr;
    int wantCode;
    std::string wantReason;
  } cases[] = {
      {"RSV1 set", Frame(1, "x", true, 4), "websocket: error de protocolo: bits RSV no nulos", 1002,
       "bits RSV no nulos"},
      {"RSV3 set", Frame(1, "x", true, 1), "websocket: error de protocolo: bits RSV no nulos", 1002,
       "bits RSV no nulos"},
      {"length above 2^62", hugeLen, "websocket: error de protocolo: longitud inválida", 1002, "longitud inválida"},
      {"masked server frame", Frame(1, "hola", true, 0, mask),
       "websocket: error de protocolo: frame de servidor enmascarado", 1002, "frame de servidor enmascarado"},
      {"fragmented ping", Frame(9, "x", false), "websocket: error de protocolo: frame de control inválido", 1002,
       "frame de control inválido"},
      {"long ping", Frame(9, std::string(126, 'p')), "websocket: error de protocolo: frame de control inválido",
       1002, "frame de control inválido"},
      {"opcode 3", Frame(3, "x"), "websocket: error de protocolo: opcode desconocido", 1002, "opcode desconocido"},
      {"opcode 11", Frame(11, "x"), "websocket: error de protocolo: opcode desconocido", 1002,
       "opcode desconocido"},
      {"new message inside a fragmented one", Frame(1, "a", false) + Frame(2, "b"),
       "websocket: error de protocolo: nuevo mensaje antes de terminar el fragmentado", 1002,
       "nuevo mensaje antes de terminar el fragmentado"},
      {"continuation first", Frame(0, "a"), "websocket: error de protocolo: continuación sin mensaje inicial", 1002,
       "continuación sin mensaje inicial"},
      {"text ending mid-character", Frame(1, "caf\xC3"), "websocket: texto no UTF-8", 1007, "texto no UTF-8"},
      {"text with a surrogate", Frame(1, "\xED\xA0\x80"), "websocket: texto no UTF-8", 1007, "texto no UTF-8"},
      {"close 4001 with reason", CloseFrame(4001, "x"), "websocket cerrado: 4001 x", 4001, ""},
      {"close without payload", Frame(8, ""), "websocket cerrado: 1000 ", 1000, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<ClientFrame> closeSeen;
    ScriptServer srv([&](ServerConn& c) {
      c.Handshake(tc.bytes);
      closeSeen.set_value(c.ReadFrame());
      c.WaitEOF();
    });
    auto c = mustDial(srv);
    auto m = c->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), tc.wantErr);
    ClientFrame f = closeSeen.get_future().get();
    EXPECT_EQ(f.opcode, 8);
    EXPECT_TRUE(f.masked);
    ASSERT_GE(f.payload.size(), 2u);
    EXPECT_EQ((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]), tc.wantCode);
    EXPECT_EQ(f.payload.substr(2), tc.wantReason);
    if (tc.wantCode == 1002) {
      EXPECT_TRUE(core::Is(m.error(), ErrProtocol));
    }
    if (tc.name.starts_with("close 4001")) {
      auto* ce = core::As<CloseError>(m.error());
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->Code, 4001);
      EXPECT_EQ(ce->Reason, "x");
    }
    c->Close();
  }
}

TEST(Framing, MessageSizeLimitCountsEveryFragment) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<size_t> fragments;
    bool ok;
  } cases[] = {
      {"exactly 1 MiB in one frame", {kMiB}, true},
      {"exactly 1 MiB in three fragments", {kMiB / 2, kMiB / 4, kMiB / 4}, true},
      {"one byte more in one frame", {kMiB + 1}, false},
      {"one byte more spread over fragments", {kMiB / 2, kMiB / 2, 1}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<ClientFrame> reply;
    ScriptServer srv([&](ServerConn& c) {
      c.Handshake();
      for (size_t i = 0; i < tc.fragments.size(); ++i) {
        bool last = i + 1 == tc.fragments.size();
        std::string payload(tc.fragments[i], 'm');
        if (!tc.ok && last) {
          // The refused frame's payload is never read: send its header alone.
          c.Write(Frame(i == 0 ? 2 : 0, payload, true).substr(0, 10));
        } else {
          c.Write(Frame(i == 0 ? 2 : 0, payload, last));
        }
      }
      reply.set_value(c.ReadFrame());
    });
    auto c = mustDial(srv);
    auto m = c->ReadMessage();
    if (tc.ok) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->Data.size(), kMiB);
      ASSERT_TRUE(c->WriteMessage(TextMessage, "ok"));
      EXPECT_EQ(reply.get_future().get().payload, "ok");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), ErrMessageTooBig);
      ClientFrame f = reply.get_future().get();
      EXPECT_EQ(f.opcode, 8);
      EXPECT_EQ(f.payload, std::string("\x03\xf1", 2) + "mensaje demasiado grande");
    }
  }
}

TEST(Framing, WritesOneMaskedFrameWithTheShortestLengthForm) {
  struct Case {
    size_t size;
    uint8_t form;
  } cases[] = {{0, 0}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
  std::promise<std::vector<ClientFrame>> seen;
  ScriptServer srv([&](ServerConn& c) {
    c.Handshake();
    std::vector<ClientFrame> frames;
    for (size_t i = 0; i < std::size(cases); ++i) frames.push_back(c.ReadFrame());
    seen.set_value(frames);
  });
  auto c = mustDial(srv);
  std::vector<std::string> sent;
  for (const Case& tc : cases) {
    std::string payload(tc.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string copy = payload;
    ASSERT_TRUE(c->WriteMessage(BinaryMessage, payload));
    EXPECT_EQ(payload, copy) << "the caller's bytes must stay unmasked";
    sent.push_back(payload);
  }
  auto frames = seen.get_future().get();
  std::set<std::string> masks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].rsv, 0);
    EXPECT_EQ(frames[i].opcode, 2);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].lengthForm, cases[i].form);
    EXPECT_EQ(frames[i].payload, sent[i]);
    masks.insert(std::string(reinterpret_cast<const char*>(frames[i].mask), 4));
  }
  EXPECT_GT(masks.size(), 1u) << "every frame draws a fresh mask";
  auto bad = c->WriteMessage(8, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrBadDataOpcode);
}

TEST(Framing, CloseWithReasonSendsOneCloseThenWritesFail) {
  std::promise<ClientFrame> seen;
  std::promise<bool> eofAfter;
  ScriptServer srv([&](ServerConn& c) {
    c.Handshake();
    seen.set_value(c.ReadFrame());
    eofAfter.set_value(c.WaitEOF());  // nothing after the single Close frame
  });
  auto c = mustDial(srv);
  std::string reason(200, 'r');
  EXPECT_TRUE(c->CloseWithReason(4000, reason));
  auto w = c->WriteMessage(TextMessage, "late");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
  EXPECT_TRUE(c->CloseWithReason(1000, ""));  // later closes report nothing and send nothing
  EXPECT_TRUE(c->Close());
  ClientFrame f = seen.get_future().get();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload.size(), 125u);
  EXPECT_EQ(f.payload.substr(0, 2), "\x0f\xa0");
  EXPECT_TRUE(eofAfter.get_future().get());
}

TEST(Framing, CloseWakesABlockedReader) {
  ScriptServer srv([](ServerConn& c) {
    c.Handshake();
    c.WaitEOF(10000);
  });
  auto c = mustDial(srv);
  auto reader = std::async(std::launch::async, [&] { return c->ReadMessage(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(c->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), net::ErrClosed);
}

TEST(Framing, ReadTimeoutIsPerFrame) {
  // Eight fragments 60 ms apart take longer than the 250 ms limit in all, but no single frame
  // waits that long; then silence passes the limit.
  ScriptServer srv([](ServerConn& c) {
    c.Handshake();
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(60ms);
      c.Write(Frame(i == 0 ? 1 : 0, "f", i == 7));
    }
    c.WaitEOF(10000);
  });
  auto c = mustDial(srv);
  c->ReadTimeout = 250ms;
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Text(), "ffffffff");
  auto silent = c->ReadMessage();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), net::ErrTimeout);
}

TEST(Framing, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kWriters = 4, kEach = 100;
  std::promise<std::map<std::string, int>> counts;
  ScriptServer srv([&](ServerConn& c) {
    c.Handshake();
    std::map<std::string, int> n;
    for (int i = 0; i < kWriters * kEach; ++i) {
      ClientFrame f = c.ReadFrame();
      // Each payload is one writer's letter repeated: a torn frame would mix letters or sizes.
      std::string key = f.payload.substr(0, 1);
      if (f.payload != std::string(f.payload.size(), f.payload[0])) key = "torn";
      ++n[key];
      if (f.opcode == 9 || f.opcode == 10) --i;
    }
    c.Write(CloseFrame(1000, ""));
    counts.set_value(n);
    c.ReadFrame();
  });
  auto c = mustDial(srv);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string p(static_cast<size_t>(1 + (i * 997) % 70000), static_cast<char>('a' + w));
        EXPECT_TRUE(c->WriteMessage(BinaryMessage, p));
      }
    });
  }
  auto r = c->ReadMessage();  // the reader meanwhile waits for the server's Close
  for (auto& t : writers) t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(core::As<CloseError>(r.error()), nullptr);
  auto n = counts.get_future().get();
  EXPECT_EQ(n.count("torn"), 0u);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(n[std::string(1, static_cast<char>('a' + w))], kEach);
}

TEST(Framing, SecureDialChecksTheCertificateName) {
  auto ca = certs::NewAuthority("qd", "qd test CA", 1);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = certs::IssueServerCertificate(*ca, {"localhost", "127.0.0.1"}, 1);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  ScriptServer srv(
      [](ServerConn& c) {
        c.Handshake(Frame(1, "seguro"));
        c.WaitEOF();
      },
      testing::TLSServerConfig{leaf->CertPEM, leaf->KeyPEM});
  DialOptions opts;
  opts.TLSConfig = net::TLSConfig{"", ca->CertPEM};  // the name comes from the URL
  auto c = Dial(Context::Background(), fmt::format("wss://localhost:{}/ws", srv.Port()), &opts);
  ASSERT_TRUE(c) << c.error().Message();
  auto m = (*c)->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Text(), "seguro");
  (*c)->Close();

  opts.TLSConfig->ServerName = "otro.example";  // a configured name wins over the URL's
  auto wrong = Dial(Context::Background(), fmt::format("wss://localhost:{}/ws", srv.Port()), &opts);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("tls: certificado del servidor rechazado"), std::string::npos)
      << wrong.error().Message();
}

}  // namespace
}  // namespace qd::ws

namespace qd::ws {
namespace {

std::optional<std::string> describe(const core::Result<std::optional<ProxyURL>>& got) {
  if (!got) return "error " + got.error().Message();
  if (!*got) return std::nullopt;
  return fmt::format("{}:{} {}:{}", (*got)->Host, (*got)->Port, (*got)->User, (*got)->Password);
}

// A system whose settings name the fixed proxy s.lan:3128 (no script).
SystemProxy fixedSystem(std::string proxy = "s.lan:3128", std::string bypass = "") {
  return {.Settings = [=] { return SystemProxySettings{false, "", proxy, bypass}; }, .Script = {}};
}

TEST(Proxy, ChoiceFollowsTheOptionThenTheEnvironmentThenTheSystem) {
  struct Case {
    std::string name, explicitURL, httpsProxy, lowerProxy, noProxy, host;
    bool systemProxy;                 // the system's settings name s.lan:3128
    std::optional<std::string> want;  // "host:port user:password", none: direct
  } cases[] = {
      {"nothing set", "", "", "", "", "soporte.example", false, std::nullopt},
      {"upper case variable", "", "http://p.lan:3128", "", "", "soporte.example", false,
       "p.lan:3128 :"},
      {"lower case variable, default port", "", "", "http://p.lan", "", "soporte.example", false,
       "p.lan:8080 :"},
      {"credentials, escaped", "", "http://ana:p%40ss%3Aw@p.lan:3128/", "", "", "soporte.example",
       false, "p.lan:3128 ana:p@ss:w"},
      {"NO_PROXY suffix", "", "http://p.lan:3128", "", "intranet, .example", "soporte.example",
       false, std::nullopt},
      {"NO_PROXY suffix is no substring", "", "http://p.lan:3128", "", "ample", "soporte.example",
       false, "p.lan:3128 :"},
      {"NO_PROXY exact name with port", "", "http://p.lan:3128", "", "soporte.example:443",
       "soporte.example", false, std::nullopt},
      {"NO_PROXY star", "", "http://p.lan:3128", "", "*", "soporte.example", false, std::nullopt},
      {"option overrides the environment and NO_PROXY", "http://q.lan:8000", "http://p.lan:3128",
       "", "*", "soporte.example", false, "q.lan:8000 :"},
      {"option direct", "direct", "http://p.lan:3128", "", "", "soporte.example", false,
       std::nullopt},
      {"the system when nothing else decides", "", "", "", "", "soporte.example", true,
       "s.lan:3128 :"},
      {"the environment before the system", "", "http://p.lan:3128", "", "", "soporte.example",
       true, "p.lan:3128 :"},
      {"NO_PROXY exempts from the system too", "", "", "", ".example", "soporte.example", true,
       std::nullopt},
      {"option direct before the system", "direct", "", "", "", "soporte.example", true,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = [&](const char* name) -> std::string {
      std::string_view n(name);
      if (n == "HTTPS_PROXY") return tc.httpsProxy;
      if (n == "https_proxy") return tc.lowerProxy;
      if (n == "NO_PROXY") return tc.noProxy;
      return "";
    };
    ProxySources sources{.Env = env, .System = tc.systemProxy ? fixedSystem() : SystemProxy{}};
    EXPECT_EQ(describe(ProxyFor(tc.explicitURL, {"wss", tc.host, "443"}, sources)), tc.want);
  }
  auto socks = ProxyFor("socks5://p.lan:1080", {"wss", "soporte.example", "443"});
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Message(), "proxy: esquema no soportado \"socks5\" (solo http://)");
  EXPECT_TRUE(core::Is(socks.error(), ErrProxy));
}

// The system's settings as WinHTTP gives them: detection and the script first (falling back to
// the fixed proxy when they find nothing), the fixed proxy's per-scheme entries, its exceptions
// and the loopback names that never use it.
TEST(Proxy, SystemSettingsChooseTheScriptThenTheFixedProxy) {
  struct Case {
    std::string name;
    SystemProxySettings settings;
    std::optional<std::string> script;  // the script's answer; none: detection found nothing
    std::string scheme, host;
    std::optional<std::string> want;
  } cases[] = {
      {"one proxy for every scheme, no port",
       {false, "", "s.lan", ""},
       {},
       "wss",
       "soporte.example",
       "s.lan:80 :"},
      {"the https entry for wss",
       {false, "", "http=h.lan:81;https=s.lan:443;socks=k.lan:1080", ""},
       {},
       "wss",
       "soporte.example",
       "s.lan:443 :"},
      {"the http entry for ws",
       {false, "", "http=h.lan:81 https=s.lan:443", ""},
       {},
       "ws",
       "soporte.example",
       "h.lan:81 :"},
      {"no entry for the scheme",
       {false, "", "http=h.lan:81;socks=k.lan:1080", ""},
       {},
       "wss",
       "soporte.example",
       std::nullopt},
      {"an entry written as a URL",
       {false, "", "https=http://s.lan:3128/", ""},
       {},
       "wss",
       "soporte.example",
       "s.lan:3128 :"},
      {"a proxy over TLS is refused",
       {false, "", "https://s.lan:3128", ""},
       {},
       "wss",
       "soporte.example",
       "error proxy: esquema no soportado \"https\" (solo http://)"},
      {"exception by wildcard",
       {false, "", "s.lan:3128", "<local>;*.example"},
       {},
       "wss",
       "soporte.example",
       std::nullopt},
      {"exception by address prefix",
       {false, "", "s.lan:3128", "10.*;192.168.*"},
       {},
       "wss",
       "10.1.2.3",
       std::nullopt},
      {"exception with scheme and port",
       {false, "", "s.lan:3128", "https://soporte.example:443"},
       {},
       "wss",
       "SOPORTE.example",
       std::nullopt},
      {"an exception for another name",
       {false, "", "s.lan:3128", "*.example.org;soporte"},
       {},
       "wss",
       "soporte.example",
       "s.lan:3128 :"},
      {"<local> for a name without a dot",
       {false, "", "s.lan:3128", "<local>"},
       {},
       "wss",
       "intranet",
       std::nullopt},
      {"<local> leaves dotted names",
       {false, "", "s.lan:3128", "<local>"},
       {},
       "wss",
       "soporte.example",
       "s.lan:3128 :"},
      {"loopback never", {false, "", "s.lan:3128", ""}, {}, "wss", "127.0.0.1", std::nullopt},
      {"script names proxies",
       {true, "", "s.lan:3128", ""},
       "pac.lan:8080; otro.lan:8080",
       "wss",
       "soporte.example",
       "pac.lan:8080 :"},
      {"script says direct",
       {false, "http://wpad/proxy.pac", "s.lan:3128", ""},
       "",
       "wss",
       "soporte.example",
       std::nullopt},
      {"no script found: the fixed proxy",
       {true, "", "s.lan:3128", ""},
       {},
       "wss",
       "soporte.example",
       "s.lan:3128 :"},
      {"no script found and no fixed proxy",
       {true, "", "", ""},
       {},
       "wss",
       "soporte.example",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> asked;
    SystemProxy system{.Settings = [&] { return tc.settings; },
                       .Script = [&](std::string_view url,
                                     const SystemProxySettings&) -> core::Result<std::string> {
                         asked.emplace_back(url);
                         if (!tc.script) return core::Fail(core::Errorf("no script"));
                         return *tc.script;
                       }};
    EXPECT_EQ(describe(SystemProxyFor(system, {tc.scheme, tc.host, "443"})), tc.want);
    // The script is asked about the connection's own address, and only when the settings have one.
    const bool scripted = tc.settings.AutoDetect || !tc.settings.ConfigURL.empty();
    EXPECT_EQ(asked, scripted ? std::vector<std::string>{fmt::format(
                                    "{}://{}:443/", tc.scheme == "ws" ? "http" : "https", tc.host)}
                              : std::vector<std::string>{});
  }
  // A system without settings (Linux) connects directly.
  EXPECT_EQ(describe(SystemProxyFor(SystemProxy{}, {"wss", "soporte.example", "443"})),
            std::nullopt);
}

// The proxy is a scripted server: it reads the CONNECT request and answers as the case says; a
// tunnel that opens carries the WebSocket handshake of a plain ws:// URL.
TEST(Proxy, ConnectTunnelAndItsRefusals) {
  struct Case {
    std::string name, proxyUser, answer, wantErr;  // empty wantErr: the tunnel carries the dial
  } cases[] = {
      {"tunnel opens", "ana:secreta@", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"another scheme", "ana:secreta@",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
       "Proxy-Authenticate: Negotiate\r\n\r\n",
       "proxy: pide autenticación NTLM, que no se admite (solo Basic)"},
      {"wrong password", "ana:mala@",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "proxy: usuario o contraseña rechazados (407)"},
      {"wrong password refused as unauthorized", "ana:mala@", "HTTP/1.1 401 Unauthorized\r\n\r\n",
       "proxy: usuario o contraseña rechazados (401)"},
      {"unauthorized without credentials", "", "HTTP/1.1 401 Unauthorized\r\n\r\n",
       "proxy: CONNECT rechazado: 401 Unauthorized"},
      {"no credentials", "",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "proxy: pide usuario y contraseña (407)"},
      {"forbidden target", "", "HTTP/1.1 403 Filtered\r\n\r\n", "proxy: CONNECT rechazado: 403 Filtered"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::string> request;
    ScriptServer proxy([&](ServerConn& c) {
      request.set_value(c.ReadUntil("\r\n\r\n"));
      c.Write(tc.answer);
      if (tc.wantErr.empty()) c.Handshake();
    });
    DialOptions opts;
    opts.Proxy = fmt::format("http://{}127.0.0.1:{}", tc.proxyUser, proxy.Port());
    auto conn = Dial(Context::Background().WithTimeout(10s), "ws://soporte.example:8080/ws", &opts);
    const std::string req = request.get_future().get();
    EXPECT_TRUE(req.starts_with("CONNECT soporte.example:8080 HTTP/1.1\r\nHost: soporte.example:8080\r\n"))
        << req;
    EXPECT_EQ(req.find("Proxy-Authorization: Basic YW5hOnNlY3JldGE=") != std::string::npos,
              tc.proxyUser == "ana:secreta@")
        << req;
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(conn) << conn.error().Message();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), tc.wantErr);
    }
  }
}

}  // namespace
}  // namespace qd::ws

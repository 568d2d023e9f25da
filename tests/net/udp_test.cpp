// UDP sockets on loopback: datagrams and their sources, read deadlines that wake a waiting read,
// Close from another thread, and "host:port" resolution.
#include "net/udp.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qd::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so tests read the real one from LocalAddr. A failed
// bind is recorded and yields null, which callers assert on before use.
std::unique_ptr<UDPConn> listenLoopback() {
  auto c = UDPConn::Listen(UDPAddr{{127, 0, 0, 1}, 0});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// The span borrows the characters without copying, so the text must outlive its use; the string
// literals passed here do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(UDP, DatagramsCarryTheirSourceAndLongOnesAreCut) {
  auto a = listenLoopback(), b = listenLoopback();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->LocalAddr().Port, 0);
  ASSERT_TRUE(a->WriteTo(bytes("hola"), b->LocalAddr()));
  ASSERT_TRUE(a->WriteTo(bytes("0123456789"), b->LocalAddr()));
  // A lost datagram then ends as a timeout failure and not as a test that hangs.
  b->SetReadDeadline(core::SteadyClock::now() + 5s);
  // Eight bytes hold "hola" whole but not the ten digits, so the second read returns 8 bytes,
  // "01234567", without the final "89".
  uint8_t buf[8];
  UDPAddr from;
  auto n = b->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hola");
  EXPECT_EQ(from, a->LocalAddr());
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(a->LocalAddr().Port));
  n = b->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "01234567");
}

TEST(UDP, DeadlinesAndCloseWakeAWaitingRead) {
  auto c = listenLoopback();
  ASSERT_TRUE(c);
  uint8_t buf[16];
  UDPAddr from;
  c->SetReadDeadline(core::SteadyClock::now() + 50ms);
  auto n = c->ReadFrom(buf, from);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrTimeout)) << n.error().Message();

  // A deadline in the past set by another thread ends a read that had no limit.
  c->SetReadDeadline(std::nullopt);
  // The task writes to buf and from by reference, so this thread leaves both alone until get
  // returns.
  auto pending = std::async(std::launch::async, [&] { return c->ReadFrom(buf, from); });
  // Still pending after 100 ms shows that the read did not return early, so what ends it next is
  // the new deadline.
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  c->SetReadDeadline(core::SteadyClock::now());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  n = pending.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrTimeout)) << n.error().Message();

  // Close ends a waiting read for good and gives the port back.
  c->SetReadDeadline(std::nullopt);
  pending = std::async(std::launch::async, [&] { return c->ReadFrom(buf, from); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Taken before Close because the address is needed afterwards, for the refused write and for
  // binding the same port again.
  UDPAddr local = c->LocalAddr();
  ASSERT_TRUE(c->Close());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  n = pending.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrClosed)) << n.error().Message();
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->WriteTo(bytes("x"), local));
  // Binding this exact port, not port 0, succeeds only if Close released it.
  auto again = UDPConn::Listen(local);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(UDP, ResolvesIPv4HostPort) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string want;
  } cases[] = {
      {":0", true, "0.0.0.0:0"},
      {"127.0.0.1:3478", true, "127.0.0.1:3478"},
      {"203.0.113.5:40000", true, "203.0.113.5:40000"},
      {"localhost:9", true, "127.0.0.1:9"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:70000", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:12x", false, ""},
      {"[::1]:3478", false, ""},
      {"no-such-host.invalid:3478", false, ""},
  };
  for (const auto& c : cases) {
    auto a = ResolveUDPAddr(core::Context::Background(), c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(a->String(), c.want);
    } else {
      EXPECT_FALSE(a.error().Message().empty());
    }
  }
}

// A name lookup ends with the caller's context; literals need no lookup.
TEST(UDP, NameLookupEndsWithTheContext) {
  // The context is over before the call, so the outcome does not depend on how fast a lookup runs.
  core::Context ended = core::Context::Background().WithCancel();
  ended.Cancel();
  auto name = ResolveUDPAddr(ended, "localhost:9");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), core::ErrCanceled) << name.error().Message();
  auto literal = ResolveUDPAddr(ended, "127.0.0.1:9");
  ASSERT_TRUE(literal) << literal.error().Message();
  EXPECT_EQ(literal->String(), "127.0.0.1:9");
}

// Stricter than ResolveUDPAddr: "localhost:9" and a missing host are refused here. The address
// needs exactly four non-empty parts, so "1.2.3:4" and "1..3.4:5" both fail, and a sign before the
// port is no digit.
TEST(UDP, ParsesLiteralsWithoutLookingUpNames) {
  struct Case {
    std::string_view in;
    const char* want;  // null: refused
  } cases[] = {
      {"192.168.1.20:5000", "192.168.1.20:5000"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"localhost:9", nullptr}, {"256.1.1.1:1", nullptr}, {"1.2.3:4", nullptr},
      {"1.2.3.4.5:6", nullptr}, {"1.2.3.4", nullptr}, {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr}, {"01234.1.1.1:1", nullptr}, {"1..3.4:5", nullptr},
      {"[::1]:5", nullptr}, {":5", nullptr}, {"", nullptr}, {"1.2.3.4:+5", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseUDPAddr(c.in);
    if (c.want) {
      ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
      EXPECT_EQ(a->String(), c.want);
    } else {
      EXPECT_FALSE(a) << c.in;
    }
  }
}

TEST(UDP, InterfaceAddressesIncludeLoopback) {
  auto ifs = InterfaceAddrs();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  // Addresses are four bytes in written order. The other entries vary by machine, so only loopback
  // is checked.
  EXPECT_NE(std::find(ifs->begin(), ifs->end(), std::array<uint8_t, 4>{127, 0, 0, 1}), ifs->end());
}

}  // namespace
}  // namespace qd::net

// The relay stream's writer against a real loopback connection whose far end stops reading:
// bulk packets never block the caller and stay within the write-ahead bound, urgent ones overtake
// them, and draining gives queued urgent packets their chance without waiting for ever.
#include "relay/stream_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/bytes.h"
#include "support/script_server.h"
#include "ws/websocket.h"

namespace qd::relay {
namespace {

using testing::ScriptServer;
using testing::ServerConn;
using namespace std::chrono_literals;

constexpr size_t kBulkSize = 1000;

std::vector<uint8_t> packet(char tag, uint32_t index, size_t size) {
  std::vector<uint8_t> p(std::max<size_t>(size, 5), static_cast<uint8_t>(tag));
  core::PutU32(p.data() + 1, index);
  return p;
}

std::unique_ptr<ws::Conn> dial(const ScriptServer& s) {
  auto c = ws::Dial(core::Context::Background(), fmt::format("ws://127.0.0.1:{}/relay", s.Port()));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(StreamWriter, UrgentPacketsOvertakeABoundedBulkQueueBehindAStalledSocket) {
  std::promise<void> release;
  std::promise<size_t> expected;  // frames the server is to read once released
  std::promise<std::vector<std::string>> got;
  ScriptServer srv([&](ServerConn& c) {
    c.Handshake();
    release.get_future().wait();
    const size_t n = expected.get_future().get();
    std::vector<std::string> frames;
    for (size_t i = 0; i < n; ++i) frames.push_back(c.ReadFrame().payload);
    got.set_value(std::move(frames));
    c.Stall(2000);
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  std::optional<streamWriter> w(std::in_place, *conn);

  // Far more than the socket buffers and the queue hold together: the calls return at once and
  // the surplus is dropped.
  constexpr uint32_t kBulk = 20000;
  for (uint32_t i = 0; i < kBulk; ++i) {
    ASSERT_TRUE(w->Push(packet('B', i, kBulkSize), net::Traffic::kBulk));
  }
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w->Push(packet('U', i, 5), net::Traffic::kUrgent));
  const uint64_t dropped = w->Dropped();
  ASSERT_GT(dropped, 0u);
  EXPECT_GT(w->QueueDelay(), core::Duration::zero());
  release.set_value();
  expected.set_value(kBulk - dropped + 3);

  auto frames = got.get_future().get();
  int64_t lastBulk = -1;
  uint32_t nextUrgent = 0;
  size_t bulkAfterUrgent = 0;
  for (const auto& f : frames) {
    ASSERT_GE(f.size(), 5u);
    const uint32_t index = core::GetU32(reinterpret_cast<const uint8_t*>(f.data()) + 1);
    if (f[0] == 'U') {
      EXPECT_EQ(index, nextUrgent++);
      continue;
    }
    ASSERT_EQ(f[0], 'B');
    EXPECT_GT(static_cast<int64_t>(index), lastBulk);  // bulk keeps its order
    lastBulk = index;
    if (nextUrgent > 0) ++bulkAfterUrgent;
  }
  EXPECT_EQ(nextUrgent, 3u);
  // Some video was still queued when the urgent packets came, and no more than the bound (plus
  // the one packet the socket had already started to take).
  EXPECT_GT(bulkAfterUrgent, 0u);
  EXPECT_LE(bulkAfterUrgent * kBulkSize, kWriteAhead + kBulkSize);
  EXPECT_EQ(w->QueueDelay(), core::Duration::zero());
  w->Drain(1s);
  (void)conn->Close();
  w.reset();
}

TEST(StreamWriter, DrainWritesQueuedUrgentPacketsAndGivesUpOnAStalledSocket) {
  struct Case {
    const char* name;
    bool reading;
  };
  for (const Case& c : {Case{"reading", true}, Case{"stalled", false}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> last;
    std::promise<void> finished;
    ScriptServer srv([&](ServerConn& s) {
      s.Handshake();
      if (!c.reading) {  // reads nothing until the case is over
        last.set_value("");
        finished.get_future().wait();
        return;
      }
      std::string p;
      while ((p = s.ReadFrame().payload) != "bye") {
      }
      last.set_value(p);
    });
    auto conn = dial(srv);
    ASSERT_TRUE(conn);
    streamWriter w(*conn);
    if (!c.reading) {
      // Video until the socket takes nothing more: the oldest queued packet keeps waiting.
      const auto limit = core::SteadyClock::now() + 10s;
      for (uint32_t i = 0; w.QueueDelay() < 100ms; ++i) {
        ASSERT_LT(core::SteadyClock::now(), limit);
        ASSERT_TRUE(w.Push(packet('B', i, kBulkSize), net::Traffic::kBulk));
      }
    }
    ASSERT_TRUE(w.Push({reinterpret_cast<const uint8_t*>("bye"), 3}, net::Traffic::kUrgent));
    w.Drain(c.reading ? 10s : 200ms);
    EXPECT_TRUE(core::Is(w.Push(packet('U', 0, 5), net::Traffic::kUrgent).error(), net::ErrClosed));
    EXPECT_EQ(last.get_future().get(), c.reading ? "bye" : "");
    (void)conn->Close();
    w.Join();
    if (!c.reading) finished.set_value();
  }
}

}  // namespace
}  // namespace qd::relay

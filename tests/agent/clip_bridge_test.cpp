// The clipboard bridge: the reference text, no echo, the switches, failures, and a real ClipSync
// pair carrying texts both ways.
#include "agent/clip_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/bytes.h"
#include "core/chan.h"
#include "core/defer.h"

namespace qd::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// An in-memory clipboard; Get and Set fail while the matching error is set.
class memClipboard : public clipboard::Clipboard {
 public:
  core::Result<std::string> Get() override {
    std::lock_guard lock(mu_);
    ++gets_;
    getsChanged_.notify_all();
    if (failGet_) return core::Fail(failGet_);
    return text_;
  }
  // Waits until Get has been called n times in all; false after 30 s.
  bool WaitGets(int n) {
    std::unique_lock lock(mu_);
    return getsChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return gets_ >= n; });
  }
  std::string Name() const override { return "memoria"; }
  core::Status Set(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (failSet_) return core::Fail(failSet_);
    text_ = text;
    ++seq_;
    return {};
  }
  // The person copies a text.
  void Copy(std::string_view text) { (void)Set(text); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }
  void FailGet(core::Error e) {
    std::lock_guard lock(mu_);
    failGet_ = std::move(e);
  }
  void FailSet(core::Error e) {
    std::lock_guard lock(mu_);
    failSet_ = std::move(e);
  }

 protected:
  std::mutex mu_;
  std::condition_variable getsChanged_;
  std::string text_;
  uint32_t seq_ = 7;
  int gets_ = 0;
  core::Error failGet_, failSet_;
};

// The same clipboard with the platform's change counter.
class seqClipboard final : public memClipboard, public clipboard::Sequencer {
 public:
  uint32_t Seq() override {
    std::lock_guard lock(mu_);
    return seq_;
  }
};

// Records every payload the bridge's ClipSync sends.
class recordingConn final : public input::Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(p.begin(), p.end());
    return {};
  }
  std::vector<Bytes> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

// What one sending pass of the bridge's ClipSync puts on the link: the data of its chunks.
std::vector<std::string> sentTexts(clipBridge& b, recordingConn& conn) {
  EXPECT_TRUE(b.clipSync().pump().has_value());
  std::vector<std::string> texts;
  for (const Bytes& p : conn.Take()) {
    if (p.size() >= input::kClipHeader && p[0] == '4') texts.emplace_back(p.begin() + 9, p.end());
  }
  return texts;
}

enum class kind { plain, sequenced };

struct bridgeTest : ::testing::TestWithParam<kind> {
  void SetUp() override {
    auto clip = GetParam() == kind::plain ? std::make_unique<memClipboard>()
                                          : std::unique_ptr<memClipboard>(new seqClipboard);
    sys = clip.get();
    bridge = std::make_unique<clipBridge>(
        conn, 1200, [this] { return allowed.load(); },
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          logs.emplace_back(l);
        },
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          shown.emplace_back(l);
        },
        std::move(clip));
  }
  std::vector<std::string> tick() {
    bridge->poll();
    return sentTexts(*bridge, conn);
  }
  using texts = std::vector<std::string>;

  recordingConn conn;
  std::atomic<bool> allowed{true};
  memClipboard* sys = nullptr;
  std::unique_ptr<clipBridge> bridge;
  std::mutex mu;
  std::vector<std::string> logs, shown;
};

TEST_P(bridgeTest, SendsOnlyWhatIsCopiedAfterItBecameActive) {
  allowed = false;
  sys->Copy("antes del control");
  EXPECT_EQ(tick(), texts{});
  allowed = true;
  EXPECT_EQ(tick(), texts{});  // taken as the reference
  EXPECT_EQ(tick(), texts{});
  sys->Copy("después");
  EXPECT_EQ(tick(), texts{"después"});
  EXPECT_EQ(tick(), texts{});

  // Withdrawing control drops the reference: what was copied meanwhile is not sent later.
  allowed = false;
  EXPECT_EQ(tick(), texts{});
  sys->Copy("sin control");
  EXPECT_EQ(tick(), texts{});
  allowed = true;
  EXPECT_EQ(tick(), texts{});
  sys->Copy("con control");
  EXPECT_EQ(tick(), texts{"con control"});
}

TEST_P(bridgeTest, SameTextTwiceOrAnEmptySelectionIsNotSent) {
  EXPECT_EQ(tick(), texts{});
  sys->Copy("hola");
  EXPECT_EQ(tick(), texts{"hola"});
  sys->Copy("hola");
  EXPECT_EQ(tick(), texts{});
  sys->Copy("");
  EXPECT_EQ(tick(), texts{});
  // After an empty selection the earlier text counts as new again.
  sys->Copy("hola");
  EXPECT_EQ(tick(), texts{"hola"});
}

TEST_P(bridgeTest, TechnicianTextLandsIsAnnouncedInCharactersAndIsNotSentBack) {
  EXPECT_EQ(tick(), texts{});
  bridge->fromOperator("Ñandú café");  // 10 characters, 13 bytes
  EXPECT_EQ(sys->Text(), "Ñandú café");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "Portapapeles: el técnico ha copiado un texto (10 caracteres) en su portapapeles.\n");
  EXPECT_EQ(tick(), texts{});
  EXPECT_EQ(tick(), texts{});
  sys->Copy("respuesta");
  EXPECT_EQ(tick(), texts{"respuesta"});

  // Before any reference was taken the technician's text becomes the reference itself.
  ASSERT_FALSE(bridge->Toggle());
  ASSERT_TRUE(bridge->Toggle());
  bridge->fromOperator("otra vez");
  EXPECT_EQ(tick(), texts{});
}

TEST_P(bridgeTest, InactiveBridgeDropsTheTechniciansTexts) {
  bridge->fromOperator("");
  allowed = false;
  bridge->fromOperator("sin control");
  allowed = true;
  ASSERT_FALSE(bridge->Toggle());
  bridge->fromOperator("compartir apagado");
  EXPECT_EQ(sys->Text(), "");
  EXPECT_TRUE(shown.empty());
}

TEST_P(bridgeTest, ToggleTwiceRestartsFromAFreshReference) {
  EXPECT_TRUE(bridge->Available());
  EXPECT_TRUE(bridge->Enabled());
  EXPECT_EQ(tick(), texts{});
  EXPECT_FALSE(bridge->Toggle());
  EXPECT_FALSE(bridge->Enabled());
  EXPECT_FALSE(bridge->active());
  sys->Copy("mientras estaba apagado");
  EXPECT_EQ(tick(), texts{});
  EXPECT_TRUE(bridge->Toggle());
  EXPECT_TRUE(bridge->active());
  EXPECT_EQ(tick(), texts{});
  sys->Copy("nuevo");
  EXPECT_EQ(tick(), texts{"nuevo"});
}

TEST_P(bridgeTest, ClipboardFailuresLoseOnlyTheirText) {
  EXPECT_EQ(tick(), texts{});
  sys->FailSet(core::Error("ocupado"));
  bridge->fromOperator("perdido");
  sys->FailSet({});
  EXPECT_TRUE(shown.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "portapapeles: ocupado");

  sys->Copy("leído tarde");
  sys->FailGet(core::Error("no se puede abrir"));
  EXPECT_EQ(tick(), texts{});
  sys->FailGet({});
  EXPECT_EQ(tick(), texts{"leído tarde"});
}

INSTANTIATE_TEST_SUITE_P(Clipboards, bridgeTest, ::testing::Values(kind::plain, kind::sequenced),
                         [](const auto& info) {
                           return info.param == kind::plain ? std::string("plain")
                                                            : std::string("sequenced");
                         });

TEST(ClipBridgeSequencer, UnchangedCounterSkipsReading) {
  recordingConn conn;
  auto clip = std::make_unique<seqClipboard>();
  seqClipboard* sys = clip.get();
  clipBridge b(
      conn, 1200, [] { return true; }, nullptr, nullptr, std::move(clip));
  b.poll();
  EXPECT_EQ(sys->Gets(), 1);
  b.poll();
  b.poll();
  EXPECT_EQ(sys->Gets(), 1);
  sys->Copy("x");
  b.poll();
  EXPECT_EQ(sys->Gets(), 2);
  EXPECT_EQ(sentTexts(b, conn), std::vector<std::string>{"x"});
  // The bridge's own write moves the counter without making a read or a send.
  b.fromOperator("del técnico");
  b.poll();
  EXPECT_EQ(sys->Gets(), 2);
  EXPECT_TRUE(sentTexts(b, conn).empty());
}

TEST(ClipBridgeUnavailable, SaysSoAndStillAnswersTheTransfer) {
  recordingConn conn;
  std::vector<std::string> shown;
  clipBridge b(
      conn, 1200, [] { return true; }, nullptr, [&](std::string_view l) { shown.emplace_back(l); },
      nullptr);
  EXPECT_FALSE(b.Available());
  EXPECT_FALSE(b.Enabled());
  EXPECT_FALSE(b.active());
  EXPECT_FALSE(b.Toggle());
  EXPECT_FALSE(b.Toggle());
  b.poll();
  b.fromOperator("texto");
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(sentTexts(b, conn).empty());
  // A chunk from the technician is still acknowledged.
  Bytes chunk;
  core::ByteWriter(chunk).U8('4').U32(1).U16(0).U16(1).Text("hola");
  b.Handle(chunk);
  auto sent = conn.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{'5', 0, 0, 0, 1, 0, 0}));
}

// A clipboard whose writes wait until the test lets them through, as a system clipboard held by
// another program makes the writer wait.
class heldClipboard final : public memClipboard {
 public:
  core::Status Set(std::string_view text) override {
    {
      std::unique_lock lock(gate_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return memClipboard::Set(text);
  }
  bool WaitEntered() {
    std::unique_lock lock(gate_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(gate_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex gate_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// The technician's text reaches the clipboard on the bridge's own task: the dispatcher's call
// returns while the clipboard still makes the writer wait, and the text lands once it lets go.
TEST(ClipBridgeDelivery, SlowClipboardDoesNotHoldUpTheDispatcher) {
  recordingConn conn;
  auto clip = std::make_unique<heldClipboard>();
  heldClipboard* sys = clip.get();
  core::Chan<std::string> shown{4};
  clipBridge b(
      conn, 1200, [] { return true; }, nullptr,
      [&](std::string_view l) { (void)shown.TrySend(std::string(l)); }, std::move(clip));
  auto ctx = core::Context::Background().WithCancel();
  std::jthread task([&] { b.Run(ctx); });
  core::Defer stop([&] { ctx.Cancel(); });
  std::future<void> handled;
  // On every way out the clipboard lets go first, so that nothing waits on it for ever.
  core::Defer open([&] { sys->Open(); });

  Bytes chunk;
  core::ByteWriter(chunk).U8('4').U32(1).U16(0).U16(1).Text("hola");
  handled = std::async(std::launch::async, [&] { b.Handle(chunk); });
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the dispatcher waited for the clipboard";
  ASSERT_TRUE(sys->WaitEntered());
  EXPECT_EQ(sys->Text(), "");
  sys->Open();
  auto line = shown.Recv(core::Context::Background().WithTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(sys->Text(), "hola");
}

// One direction of an in-memory link: payloads are handed over on a task of their own, as the
// peer link's reader would.
class pipeEnd final : public input::Conn {
 public:
  explicit pipeEnd(std::function<void(std::span<const uint8_t>)> deliver)
      : task_([this, deliver = std::move(deliver)] {
          while (auto p = queue_.Recv()) deliver(*p);
        }) {}
  ~pipeEnd() override {
    queue_.Close();
    task_.join();
  }
  core::Status Send(std::span<const uint8_t> p) override {
    (void)queue_.TrySend(Bytes(p.begin(), p.end()));
    return {};
  }

 private:
  core::Chan<Bytes> queue_{4096};
  std::jthread task_;
};

TEST(ClipBridgePair, TextsTravelBothWaysThroughRealClipSyncs) {
  core::Chan<std::string> atTechnician{16};
  core::Chan<std::string> shown{16};
  std::unique_ptr<input::ClipSync> tech;
  std::unique_ptr<clipBridge> bridge;
  pipeEnd toAgent([&](std::span<const uint8_t> p) { bridge->Handle(p); });
  pipeEnd toTech([&](std::span<const uint8_t> p) { tech->Handle(p); });
  tech = input::NewClipSync(toAgent, 1200,
                            [&](std::string t) { (void)atTechnician.TrySend(std::move(t)); });
  auto clip = std::make_unique<memClipboard>();
  memClipboard* sys = clip.get();
  sys->Copy("copiado antes");
  bridge = std::make_unique<clipBridge>(
      toTech, 1200, [] { return true; }, nullptr,
      [&](std::string_view l) { (void)shown.TrySend(std::string(l)); }, std::move(clip));

  auto ctx = core::Context::Background().WithCancel();
  std::jthread techTask([&] { tech->Run(ctx); });
  std::jthread bridgeTask([&] { bridge->Run(ctx); });
  core::Defer stop([&] { ctx.Cancel(); });  // before the tasks are joined, on every way out
  auto wait = core::Context::Background().WithTimeout(std::chrono::seconds(30));

  // A text longer than one payload, copied once the watcher has taken its reference.
  std::string big;
  for (int i = 0; big.size() < 5000; ++i) big += fmt::format("línea {} ", i);
  ASSERT_TRUE(sys->WaitGets(1));
  sys->Copy(big);
  auto got = atTechnician.Recv(wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  tech->Send("del técnico");
  auto line = shown.Recv(wait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "Portapapeles: el técnico ha copiado un texto (11 caracteres) en su portapapeles.\n");
  EXPECT_EQ(sys->Text(), "del técnico");

  // Nothing goes back: after two more looks at the clipboard, the next copy by the person is
  // the next text the technician gets.
  ASSERT_TRUE(sys->WaitGets(sys->Gets() + 2));
  sys->Copy("siguiente");
  got = atTechnician.Recv(wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "siguiente");
}

}  // namespace
}  // namespace qd::agent

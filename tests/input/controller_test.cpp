// The input controller, driven through kind '0' batches with a fake clock: permission, the rate
// limit, coordinate mapping, held keys and buttons, the local lock, the reports, Close, and the
// lock order under concurrent callers.
#include "input/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes.h"

namespace qd::input {
namespace {

using testing::B;
using testing::Batch;
using testing::Bytes;
using testing::RecordingConn;
using testing::RecordingInjector;
using Calls = std::vector<std::string>;

struct ControllerTest : ::testing::Test {
  core::FakeClock clock;
  RecordingConn conn;
  std::shared_ptr<RecordingInjector> inj = std::make_shared<RecordingInjector>();
  std::vector<std::string> logs;
  int injectedCalls = 0;
  std::pair<int, int> bounds{1920, 1080};
  std::pair<int, int> org{0, 0};
  uint32_t seq = 0;
  std::unique_ptr<Controller> c;

  void make(ControllerConfig cfg = {}) {
    cfg.Logf = [this](std::string_view s) { logs.emplace_back(s); };
    if (!cfg.Bounds) cfg.Bounds = [this] { return bounds; };
    if (!cfg.Origin) cfg.Origin = [this] { return org; };
    cfg.OnInject = [this] { ++injectedCalls; };
    c = NewController(inj, conn, cfg, clock);
  }
  void SetUp() override { make({.AllowControl = true, .AllowLocalLock = true}); }

  // Sends one batch with the next sequence number.
  void send(Batch b) { c->Handle(b.Build()); }
  Batch next() { return Batch(++seq); }
  // The reports sent since the last call, acknowledgements left out.
  std::vector<Bytes> reports() {
    std::vector<Bytes> r;
    for (auto& p : conn.Take()) {
      if (p[0] != '1') r.push_back(p);
    }
    return r;
  }
};

TEST_F(ControllerTest, AppliesEveryEventType) {
  org = {100, 50};
  send(next()
           .Move(10, 20)
           .Button(30, 40, ButtonRight, true)
           .Scroll(-120, 240)
           .Key(0x04, true)
           .Text("¡hola!")
           .Button(30, 40, ButtonRight, false)
           .Key(0x04, false));
  EXPECT_EQ(inj->Take(),
            (Calls{"move 110 70", "move 130 90", "button 3 down", "scroll -120 240",
                   "key KeyA down", "text ¡hola!", "move 130 90", "button 3 up", "key KeyA up"}));
  EXPECT_EQ(c->Injected(), 7);
  EXPECT_EQ(injectedCalls, 7);
  EXPECT_EQ(conn.Take(), (std::vector<Bytes>{B({'1', 0, 0, 0, 1})}));
}

TEST_F(ControllerTest, MapsCoordinatesIntoTheSharedArea) {
  struct {
    std::pair<int, int> bounds, origin, in, out;
  } cases[] = {
      {{1920, 1080}, {0, 0}, {5000, 70}, {1919, 70}},
      {{1920, 1080}, {-1920, 200}, {5000, 5000}, {-1, 1279}},
      {{0, 0}, {0, 0}, {5000, 70}, {5000, 70}},        // no size known: no upper clamp
      {{1920, 0}, {10, 10}, {65535, 0}, {65545, 10}},  // half a size is no size
  };
  for (const auto& t : cases) {
    bounds = t.bounds;
    org = t.origin;
    send(next().Move(t.in.first, t.in.second));
    EXPECT_EQ(inj->Take(), (Calls{fmt::format("move {} {}", t.out.first, t.out.second)}));
  }
}

TEST_F(ControllerTest, RateLimitDropsMovesButNeverReleases) {
  int moved = 0;
  for (int i = 0; i < 2100 / 255 + 1; ++i) {
    Batch b = next();
    for (int k = 0; k < 255; ++k) b.Move(k, k);
    send(b);
  }
  moved = static_cast<int>(inj->Take().size());
  EXPECT_EQ(moved, 2000);
  EXPECT_EQ(c->Dropped(), 9 * 255 - 2000);
  // The bucket is empty: a release still passes and drives it below zero.
  send(next().Key(0x04, false).Button(1, 1, ButtonLeft, false).ReleaseAll().Move(1, 1));
  EXPECT_EQ(inj->Take(), (Calls{"key KeyA up", "move 1 1", "button 1 up"}));
  // Now at -3: 2 ms refill 4 events' worth, so one move passes and the next does not.
  clock.Advance(std::chrono::milliseconds(2));
  send(next().Move(5, 5).Move(6, 6));
  EXPECT_EQ(inj->Take(), (Calls{"move 5 5"}));
  // A long pause refills only up to one second's worth.
  clock.Advance(std::chrono::seconds(30));
  Batch b = next();
  for (int k = 0; k < 255; ++k) b.Move(k, k);
  for (int i = 0; i < 8; ++i) {
    send(b);
    b = next();
    for (int k = 0; k < 255; ++k) b.Move(k, k);
  }
  EXPECT_EQ(inj->Take().size(), 2000u);
}

TEST_F(ControllerTest, EventsWhileNotAllowedAreDroppedWithoutSpendingTokens) {
  c->SetAllowed(false);
  for (int i = 0; i < 10; ++i) {
    Batch b = next();
    for (int k = 0; k < 255; ++k) b.Move(k, k);
    send(b);
  }
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_EQ(c->Dropped(), 2550);
  c->SetAllowed(true);
  for (int i = 0; i < 8; ++i) {
    Batch b = next();
    for (int k = 0; k < 255; ++k) b.Move(k, k);
    send(b);
  }
  EXPECT_EQ(inj->Take().size(), 2000u);
}

TEST_F(ControllerTest, UnknownKeysAreDroppedSilently) {
  send(next().Key(0x32, true).Key(0x66, true));
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_EQ(c->Dropped(), 2);
  EXPECT_TRUE(logs.empty());
}

TEST_F(ControllerTest, InjectorErrorsAreLoggedAndHeldStateStillTracked) {
  core::Error refused("input: SendInput insertó 0 de 1 eventos");
  inj->FailOn("move", refused);
  send(next().Button(5, 5, ButtonLeft, true).Key(0xE1, true));
  EXPECT_EQ(inj->Take(),
            (Calls{"move 5 5", "key ShiftLeft down"}));  // no press after a failed move
  EXPECT_EQ(logs, (std::vector<std::string>{"input: input: SendInput insertó 0 de 1 eventos"}));
  EXPECT_EQ(c->Injected(), 1);
  inj->FailOn("", {});
  send(next().ReleaseAll());
  EXPECT_EQ(inj->Take(), (Calls{"button 1 up", "key ShiftLeft up"}));
  send(next().ReleaseAll());
  EXPECT_TRUE(inj->Take().empty());
}

TEST_F(ControllerTest, BadBatchIsLoggedAndNotAcknowledged) {
  c->Handle(Batch(1).Move(1, 1).Button(1, 1, 7, true).Build());
  c->Handle(B({'2', 0, 0}));  // not an input batch: ignored
  c->Handle({});
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_TRUE(conn.Take().empty());
  EXPECT_EQ(logs, (std::vector<std::string>{"input: input: paquete inválido"}));
}

TEST_F(ControllerTest, IdleHeldInputIsReleasedAfterTenSeconds) {
  ASSERT_TRUE(c->reportTick());
  send(next().Button(1, 1, ButtonLeft, true).Key(0x04, true));
  inj->Take();
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(c->reportTick());
  EXPECT_TRUE(inj->Take().empty());
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(inj->Take(), (Calls{"button 1 up", "key KeyA up"}));
  ASSERT_TRUE(c->reportTick());
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(c->reportTick());
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "input: sin eventos del operador con teclas pulsadas: se sueltan"}));
}

TEST_F(ControllerTest, ActivityKeepsHeldInputPressed) {
  send(next().Key(0xE0, true));
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(6));
    send(next().Move(i, i));
    ASSERT_TRUE(c->reportTick());
  }
  for (const auto& call : inj->Take()) EXPECT_NE(call, "key ControlLeft up");
}

TEST_F(ControllerTest, LocalLockRules) {
  make({.AllowControl = true, .AllowLocalLock = false});
  auto st = c->SetLocalLock(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrLockNotPermitted);
  EXPECT_EQ(st.error().Message(), "input: el usuario no autorizó el bloqueo de su teclado y ratón");

  make({.AllowControl = false, .AllowLocalLock = true});
  st = c->SetLocalLock(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrControlNotActive);
  EXPECT_EQ(st.error().Message(), "input: el control remoto no está activo");
  EXPECT_TRUE(c->SetLocalLock(false));  // unlocking is never refused
  EXPECT_TRUE(inj->Take().empty());

  c->SetAllowed(true);
  core::Error denied("input: BlockInput falló");
  inj->FailOn("block", denied);
  st = c->SetLocalLock(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), denied);
  EXPECT_FALSE(c->State().Locked);
  inj->FailOn("", {});
  ASSERT_TRUE(c->SetLocalLock(true));
  ASSERT_TRUE(c->SetLocalLock(true));
  // The failed try, then each lock asks again: the system may have lifted the earlier one.
  EXPECT_EQ(inj->Take(), (Calls{"block on", "block on", "block on"}));
  EXPECT_TRUE(c->State().Locked);
}

TEST_F(ControllerTest, ABlockTheSystemLiftedIsReportedFree) {
  ASSERT_TRUE(c->reportTick());
  ASSERT_TRUE(c->SetLocalLock(true));
  ASSERT_TRUE(c->reportTick());
  // Ctrl+Alt+Supr: the system lifts the block without the program's knowing.
  inj->LiftBlock();
  ASSERT_TRUE(c->reportTick());
  EXPECT_FALSE(c->State().Locked);
  EXPECT_EQ(reports(),
            (std::vector<Bytes>{B({'3', 1, 0, 0, 0}), B({'3', 1, 1, 0, 0}), B({'3', 1, 0, 0, 0})}));
  // The next lock blocks again.
  inj->Take();
  ASSERT_TRUE(c->SetLocalLock(true));
  EXPECT_EQ(inj->Take(), (Calls{"block on"}));
  EXPECT_TRUE(c->State().Locked);
}

TEST_F(ControllerTest, AnElevatedWindowInFrontIsReportedAndHeldInputReleased) {
  inj->SetForeground(1, false);
  ASSERT_TRUE(c->reportTick());
  // ControlLeft, ShiftLeft and the left button.
  send(next().Key(0xE0, true).Key(0xE1, true).Button(5, 5, ButtonLeft, true));
  inj->Take();
  // An administrator's window comes to the front while the technician holds them: all are
  // released at once and the report says so.
  inj->SetForeground(2, true);
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(inj->Take(), (Calls{"button 1 up", "key ControlLeft up", "key ShiftLeft up"}));
  EXPECT_TRUE(c->State().Elevated);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "input: la ventana activa es de administrador: se sueltan las teclas pulsadas");
  // The technician's own release arrives later: the system drops it too.
  send(next().Key(0xE0, false));
  inj->Take();
  // Another window of the same kind: nothing held, nothing sent, the report stands.
  inj->SetForeground(3, true);
  ASSERT_TRUE(c->reportTick());
  EXPECT_TRUE(inj->Take().empty());
  send(next().Key(0xE1, true));  // ShiftLeft goes down again and stays down
  inj->Take();
  // A window that takes input again: the releases the system dropped are sent once more, but
  // not the key the technician still holds.
  inj->SetForeground(4, false);
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(inj->Take(), (Calls{"button 1 up", "key ControlLeft up"}));
  EXPECT_FALSE(c->State().Elevated);
  inj->SetForeground(5, false);
  ASSERT_TRUE(c->reportTick());
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_EQ(reports(),
            (std::vector<Bytes>{B({'3', 1, 0, 0, 0}), B({'3', 1, 0, 0, 1}), B({'3', 1, 0, 0, 0})}));
}

TEST_F(ControllerTest, TheFrontWindowChangingLeavesHeldInputAloneAndViewOnlyShowsNoWarning) {
  // A click on a window behind brings it to the front while the button is down (a drag of its
  // title bar): nothing is released.
  inj->SetForeground(1, false);
  ASSERT_TRUE(c->reportTick());
  send(next().Button(5, 5, ButtonLeft, true));
  inj->Take();
  inj->SetForeground(2, false);
  ASSERT_TRUE(c->reportTick());
  inj->SetForeground(0, false);  // no window in front for a moment
  ASSERT_TRUE(c->reportTick());
  EXPECT_TRUE(inj->Take().empty());
  // Without control, an elevated window is no news for the technician.
  c->SetAllowed(false);
  inj->SetForeground(3, true);
  ASSERT_TRUE(c->reportTick());
  EXPECT_FALSE(c->State().Elevated);
  for (const Bytes& r : reports()) EXPECT_EQ(r[4], 0) << "a view-only report said elevated";
  c->SetAllowed(true);
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports(), (std::vector<Bytes>{B({'3', 1, 0, 0, 1})}));
}

TEST_F(ControllerTest, WithdrawingControlReleasesAndUnlocks) {
  ASSERT_TRUE(c->reportTick());
  c->SetClipboard(true);
  ASSERT_TRUE(c->SetLocalLock(true));
  send(next().Key(0x04, true).Button(1, 1, ButtonMiddle, true));
  ASSERT_TRUE(c->reportTick());
  inj->Take();
  c->SetAllowed(false);
  EXPECT_EQ(inj->Take(), (Calls{"button 2 up", "key KeyA up", "block off"}));
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports(),
            (std::vector<Bytes>{B({'3', 1, 0, 0, 0}), B({'3', 1, 1, 1, 0}), B({'3', 0, 0, 0, 0})}));
  EXPECT_EQ(c->State(), (ControlState{false, false, false}));
}

TEST_F(ControllerTest, ClipboardIsReportedOnlyWhileControlIsAllowed) {
  make({.AllowControl = false});
  c->SetClipboard(true);
  EXPECT_FALSE(c->State().Clipboard);
  ASSERT_TRUE(c->reportTick());
  c->SetAllowed(true);
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports(), (std::vector<Bytes>{B({'3', 0, 0, 0, 0}), B({'3', 1, 0, 1, 0})}));
}

TEST_F(ControllerTest, StateIsReportedOnChangeAndAtLeastEverySecond) {
  ASSERT_TRUE(c->reportTick());
  ASSERT_TRUE(c->reportTick());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports().size(), 1u);
  c->SetClipboard(true);
  c->SetClipboard(true);
  ASSERT_TRUE(c->reportTick());
  ASSERT_TRUE(c->reportTick());
  EXPECT_EQ(reports(), (std::vector<Bytes>{B({'3', 1, 0, 1, 0})}));
}

TEST_F(ControllerTest, CursorIsReportedWhenVisibleAndMoved) {
  org = {100, 50};
  ASSERT_TRUE(c->reportTick());
  reports();  // the first state report
  struct {
    int x, y;
    bool visible;
    std::vector<Bytes> want;
  } steps[] = {
      {500, 300, true, {B({'2', 0x01, 0x90, 0, 250, 1})}},
      {500, 300, true, {}},
      {700, 300, false, {}},  // hidden: nothing
      {500, 300, true, {}},   // visible again where last reported
      {90, 40, true, {B({'2', 0, 0, 0, 0, 1})}},
      {89, 40, true, {B({'2', 0, 0, 0, 0, 1})}},  // saturates the same, still a new position
  };
  for (const auto& s : steps) {
    inj->SetCursor(s.x, s.y, s.visible);
    ASSERT_TRUE(c->reportTick());
    EXPECT_EQ(reports(), s.want) << s.x << "," << s.y;
  }
}

TEST_F(ControllerTest, CloseReleasesUnlocksAndClosesOnce) {
  ASSERT_TRUE(c->SetLocalLock(true));
  send(next().Key(0x04, true));
  inj->Take();
  core::Error gone("input: inyector cerrado");
  inj->FailOn("close", gone);
  auto st = c->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), gone);
  EXPECT_EQ(inj->Take(), (Calls{"key KeyA up", "block off", "close"}));
  EXPECT_TRUE(c->Close());
  send(next().Move(1, 1));
  EXPECT_TRUE(inj->Take().empty());
  EXPECT_EQ(c->Dropped(), 1);
  EXPECT_FALSE(c->State().Locked);
}

TEST_F(ControllerTest, RunReportsUntilCancelledOrTheLinkFails) {
  core::Context ctx = core::Context::Background().WithCancel();
  core::Error result;
  std::jthread run([&] { result = c->Run(ctx); });
  // The first tick always reports the state; wait for it without assuming when it comes.
  for (int i = 0; i < 2000 && reports().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx.Cancel();
  run.join();
  EXPECT_EQ(result, core::ErrCanceled);

  core::Error down("transport: enlace cerrado");
  conn.fail = down;
  c->SetClipboard(true);  // makes a state report due at the next tick
  core::Context ctx2 = core::Context::Background().WithCancel();
  EXPECT_EQ(c->Run(ctx2), down);
}

// Receiver, controller and injector locks under every kind of caller at once; ThreadSanitizer
// reports any data race or inversion of the order receiver → controller → injector.
TEST(ControllerConcurrency, LockOrderHoldsUnderConcurrentCallers) {
  RecordingConn conn;
  auto inj = std::make_shared<RecordingInjector>();
  std::atomic<int> logged = 0;
  // A bucket that never runs dry: what is injected depends on the callers only.
  ControllerConfig cfg{.AllowControl = true, .AllowLocalLock = true, .MaxEventsPerSec = 1000000};
  cfg.Bounds = [] { return std::pair{800, 600}; };
  cfg.Logf = [&](std::string_view) { ++logged; };
  cfg.OnInject = [] {};
  auto c = NewController(inj, conn, cfg);
  std::atomic<bool> stop = false;
  {
    std::jthread input([&] {
      for (uint32_t s = 1; s <= 1500; ++s) {
        c->Handle(
            Batch(s).Move(s % 800, 7).Key(0x04, s % 2 == 0).Button(1, 1, 1, s % 3 == 0).Build());
        if (s % 100 == 0) inj->Take();
      }
      stop = true;
    });
    std::jthread person([&] {
      // The person starts once input flows, so that injection and the switches overlap for
      // sure (a busy switcher can otherwise keep the lock to itself on some schedulers).
      while (!stop && c->Injected() == 0) std::this_thread::yield();
      for (int i = 0; !stop; ++i) {
        c->SetAllowed(i % 5 != 0);
        (void)c->SetLocalLock(i % 2 == 0);
        c->SetClipboard(i % 3 == 0);
        (void)c->State();
      }
    });
    std::jthread reports([&] {
      while (!stop) {
        inj->SetCursor(1, 2, true);
        ASSERT_TRUE(c->reportTick());
        conn.Take();
      }
    });
  }
  // The storm leaves the controller whole: the next batch is applied once, as sent.
  c->SetAllowed(true);
  inj->Take();
  const int64_t before = c->Injected();
  c->Handle(Batch(1501).Move(5, 5).Build());
  EXPECT_EQ(inj->Take(), (Calls{"move 5 5"}));
  EXPECT_EQ(c->Injected(), before + 1);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(logged, 0);
}

}  // namespace
}  // namespace qd::input

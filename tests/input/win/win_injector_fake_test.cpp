// The Windows injector's use of user32 on a table of calls that a test controls: one SendInput per
// operation and the short-count error, BlockInput asked on every lock, a block the system lifted
// seen, and lifted by Close, the cursor position's fallback, a missing SendInput, and calls from
// many threads on the one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "input/win/win_injector.h"

namespace qd::input::win {
namespace {

struct Fake {
  std::vector<std::vector<INPUT>> sends;  // the records of each SendInput call
  UINT insertLimit = 1000;                // SendInput inserts at most this many
  std::vector<BOOL> blocks;               // the argument of each BlockInput call
  bool refuseBlock = false;               // no administrator rights (or Wine)
  bool systemBlocked = false;             // the system's state, which Ctrl+Alt+Supr clears
  int vx = 0, vy = 0, vw = 1920, vh = 1080;
  bool cursorInfoOK = true, cursorPosOK = true;
  DWORD cursorFlags = CURSOR_SHOWING;
  DWORD cursorInfoSize = 0;
  POINT pos{0, 0};
  UINT mappedCode = 0, mapType = 0;
  std::thread::id sendThread;
  bool sendThreadsDiffer = false;
};
Fake* fk = nullptr;

UINT WINAPI fSend(UINT n, LPINPUT in, int size) {
  EXPECT_EQ(size, 40);
  if (fk->sendThread == std::thread::id()) fk->sendThread = std::this_thread::get_id();
  if (fk->sendThread != std::this_thread::get_id()) fk->sendThreadsDiffer = true;
  fk->sends.emplace_back(in, in + n);
  return std::min(n, fk->insertLimit);
}
int WINAPI fMetric(int i) {
  switch (i) {
    case SM_XVIRTUALSCREEN:
      return fk->vx;
    case SM_YVIRTUALSCREEN:
      return fk->vy;
    case SM_CXVIRTUALSCREEN:
      return fk->vw;
    case SM_CYVIRTUALSCREEN:
      return fk->vh;
  }
  return 0;
}
BOOL WINAPI fCursorInfo(PCURSORINFO ci) {
  fk->cursorInfoSize = ci->cbSize;
  if (!fk->cursorInfoOK) return FALSE;
  ci->flags = fk->cursorFlags;
  ci->ptScreenPos = fk->pos;
  return TRUE;
}
BOOL WINAPI fCursorPos(LPPOINT p) {
  if (!fk->cursorPosOK) return FALSE;
  *p = fk->pos;
  return TRUE;
}
// BlockInput as documented: blocking answers 0 when input is blocked already.
BOOL WINAPI fBlock(BOOL on) {
  fk->blocks.push_back(on);
  if (fk->refuseBlock) return FALSE;
  if (on && fk->systemBlocked) return FALSE;
  fk->systemBlocked = on;
  return TRUE;
}
UINT WINAPI fMap(UINT code, UINT type) {
  fk->mappedCode = code;
  fk->mapType = type;
  return 0x25;
}
DWORD WINAPI fLastError() { return ERROR_ACCESS_DENIED; }

const User32Api kFake{fSend, fMetric, fCursorInfo, fCursorPos, fBlock, fMap, fLastError};

class WinInjectFake : public ::testing::Test {
 protected:
  void SetUp() override { fk = &f; }
  void TearDown() override { fk = nullptr; }
  std::unique_ptr<WinInjector> open() {
    auto inj = WinInjector::Open(kFake);
    EXPECT_TRUE(inj.has_value());
    return inj ? std::move(*inj) : nullptr;
  }
  Fake f;
};

TEST_F(WinInjectFake, OneSendInputPerOperationAndShortCountIsAnError) {
  auto inj = open();
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->Text("a\r\nb"));
  ASSERT_TRUE(inj->Scroll(30, -240));
  f.vw = 3840;
  ASSERT_TRUE(inj->MouseMove(1920, 1079));
  ASSERT_TRUE(inj->Key(*KeyByCode("ArrowLeft"), true));
  ASSERT_EQ(f.sends.size(), 4u);
  EXPECT_EQ(f.sends[0].size(), 8u);
  EXPECT_EQ(f.sends[1].size(), 2u);
  ASSERT_EQ(f.sends[2].size(), 1u);
  EXPECT_EQ(f.sends[2][0].mi.dx, 32776);
  EXPECT_EQ(f.sends[2][0].mi.dy, 65535);
  // The virtual-key code comes from the extended scan code, mapped with MAPVK_VSC_TO_VK_EX.
  EXPECT_EQ(f.mappedCode, 0xE04Bu);
  EXPECT_EQ(f.mapType, UINT(MAPVK_VSC_TO_VK_EX));
  ASSERT_EQ(f.sends[3].size(), 1u);
  EXPECT_EQ(f.sends[3][0].ki.wVk, 0x25);
  EXPECT_EQ(f.sends[3][0].ki.wScan, 0x4B);

  f.insertLimit = 1;
  auto st = inj->Text("ab");
  ASSERT_FALSE(st);
  const std::string want =
      "input: SendInput insertó 1 de 4 eventos (¿ventana elevada o escritorio seguro?): ";
  EXPECT_EQ(st.error().Message().rfind(want, 0), 0u) << st.error().Message();
  EXPECT_GT(st.error().Message().size(), want.size());
  EXPECT_EQ(f.sends.size(), 5u);  // submitted once, not retried
}

TEST_F(WinInjectFake, BlockInputAskedEachTimeAndLiftedByClose) {
  auto inj = open();
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->BlockLocal(true));
  ASSERT_TRUE(inj->BlockLocal(true));  // the system answers "blocked already": still on
  EXPECT_EQ(f.blocks, (std::vector<BOOL>{TRUE, TRUE}));
  EXPECT_TRUE(f.systemBlocked);
  EXPECT_FALSE(inj->LocalBlockLifted());
  EXPECT_TRUE(f.systemBlocked) << "the probe leaves a block that is on as it is";

  // Ctrl+Alt+Supr lifts it: the probe sees so and leaves input free.
  f.systemBlocked = false;
  f.blocks.clear();
  EXPECT_TRUE(inj->LocalBlockLifted());
  EXPECT_EQ(f.blocks, (std::vector<BOOL>{TRUE, FALSE}));
  EXPECT_FALSE(f.systemBlocked);
  EXPECT_FALSE(inj->LocalBlockLifted());  // known to be free: the system is not asked
  EXPECT_EQ(f.blocks.size(), 2u);

  // Lifted again, and the technician's next lock comes before any probe: it blocks again.
  ASSERT_TRUE(inj->BlockLocal(true));
  f.systemBlocked = false;
  ASSERT_TRUE(inj->BlockLocal(true));
  EXPECT_TRUE(f.systemBlocked);

  f.blocks.clear();
  ASSERT_TRUE(inj->BlockLocal(false));
  ASSERT_TRUE(inj->BlockLocal(false));  // nothing to unblock: the system is not asked
  ASSERT_TRUE(inj->BlockLocal(true));
  EXPECT_TRUE(inj->Close());
  EXPECT_TRUE(inj->Close());
  EXPECT_EQ(f.blocks, (std::vector<BOOL>{FALSE, TRUE, FALSE}));
  EXPECT_FALSE(f.systemBlocked);

  // A refusal keeps the state: nothing is blocked, so unblocking calls nothing.
  f.blocks.clear();
  f.refuseBlock = true;
  auto again = open();
  ASSERT_TRUE(again);
  auto st = again->BlockLocal(true);
  ASSERT_FALSE(st);
  const std::string want = "input: BlockInput falló (requiere ejecutar como administrador): ";
  EXPECT_EQ(st.error().Message().rfind(want, 0), 0u) << st.error().Message();
  EXPECT_GT(st.error().Message().size(), want.size());
  EXPECT_FALSE(again->LocalBlockLifted());
  EXPECT_TRUE(again->BlockLocal(false));
  EXPECT_TRUE(again->Close());
  EXPECT_EQ(f.blocks, (std::vector<BOOL>{TRUE}));
}

TEST_F(WinInjectFake, CursorPositionRelativeHiddenAndFallback) {
  auto inj = open();
  ASSERT_TRUE(inj);
  f.vx = -1280, f.vy = -200;
  f.pos = {-1000, 10};
  CursorPosition c = inj->CursorPos();
  EXPECT_EQ(f.cursorInfoSize, 24u);
  EXPECT_EQ(c.X, 280);
  EXPECT_EQ(c.Y, 210);
  EXPECT_TRUE(c.Visible);
  f.cursorFlags = 0;
  EXPECT_FALSE(inj->CursorPos().Visible);
  // GetCursorInfo fails: the position from GetCursorPos, taken as showing.
  f.cursorInfoOK = false;
  c = inj->CursorPos();
  EXPECT_EQ(c.X, 280);
  EXPECT_TRUE(c.Visible);
  f.cursorPosOK = false;
  c = inj->CursorPos();
  EXPECT_EQ(c.X, 0);
  EXPECT_EQ(c.Y, 0);
  EXPECT_FALSE(c.Visible);
}

TEST_F(WinInjectFake, MissingSendInputIsAnError) {
  User32Api api = kFake;
  api.SendInput = nullptr;
  auto inj = WinInjector::Open(api);
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().Message(), "input: falta SendInput en user32.dll");
}

TEST_F(WinInjectFake, CallsFromManyThreadsRunOnTheOneThreadAndCloseReleasesThem) {
  auto inj = open();
  ASSERT_TRUE(inj);
  std::atomic<int> moves{0}, closedSeen{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (;;) {
        auto st = inj->MouseMove(1, 1);
        if (!st) {
          if (core::Is(st.error(), ErrInjectorClosed)) ++closedSeen;
          return;
        }
        ++moves;
      }
    });
  }
  while (moves < 200) std::this_thread::yield();
  EXPECT_TRUE(inj->Close());
  callers.clear();  // joins: every caller was released
  EXPECT_EQ(closedSeen, 4);
  EXPECT_EQ(static_cast<int>(f.sends.size()), moves.load());
  EXPECT_FALSE(f.sendThreadsDiffer);
  EXPECT_NE(f.sendThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace qd::input::win

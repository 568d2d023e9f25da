// The Windows injector's real calls (under Wine in CI): the pointer lands where CursorPos says,
// a key and a text reach a focused edit control, BlockLocal's refusal, and the closed state.
#include "input/win/win_injector.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/utf8.h"
#include "input/keys.h"

namespace qd::input::win {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<WinInjector> open() {
  auto inj = WinInjector::Open();
  EXPECT_TRUE(inj.has_value()) << (inj ? "" : inj.error().Message());
  return inj ? std::move(*inj) : nullptr;
}

// Pumps this thread's messages until done() holds or the limit passes; the result of done().
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return done();
    // Wakes for any message, or after a short while to look again (input reaches the queue from
    // the injector's thread).
    MsgWaitForMultipleObjects(
        0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// A top-level window with an edit control that has the keyboard focus.
class EditWindow {
 public:
  EditWindow() {
    top_ = CreateWindowExW(0, L"STATIC", L"qd edit", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400,
                           200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 300,
                            30, top_, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(top_);
    SetFocus(edit_);
  }
  ~EditWindow() { DestroyWindow(top_); }
  bool Ready() const { return top_ != nullptr && edit_ != nullptr; }
  bool Focused() const { return GetFocus() == edit_; }
  std::string Text() const {
    wchar_t buf[256] = {};
    int n = GetWindowTextW(edit_, buf, 256);
    return core::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }

 private:
  HWND top_ = nullptr;
  HWND edit_ = nullptr;
};

TEST(WinInject, MouseMoveLandsWhereCursorPosSays) {
  auto inj = open();
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->Name(), "win32-sendinput");
  int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(vw, 200);
  ASSERT_GT(vh, 200);
  struct P {
    int x, y;
  } points[] = {{123, 45}, {0, 0}, {vw - 1, vh - 1}, {vw / 2, vh / 3}};
  for (P p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    ASSERT_TRUE(inj->MouseMove(p.x, p.y));
    POINT sys{};
    EXPECT_TRUE(pumpUntil([&] {
      GetCursorPos(&sys);
      return sys.x - vx == p.x && sys.y - vy == p.y;
    })) << sys.x
        << "," << sys.y;
    CursorPosition c = inj->CursorPos();
    EXPECT_EQ(c.X, p.x);
    EXPECT_EQ(c.Y, p.y);
    EXPECT_TRUE(c.Visible);
  }
}

TEST(WinInject, KeyAndTextReachAFocusedEditControl) {
  EditWindow w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(pumpUntil([&] { return w.Focused(); }));
  auto inj = open();
  ASSERT_TRUE(inj);
  const Key* a = KeyByCode("KeyA");
  ASSERT_TRUE(a);
  ASSERT_TRUE(inj->Key(*a, true));
  ASSERT_TRUE(inj->Key(*a, false));
  EXPECT_TRUE(pumpUntil([&] { return w.Text() == "a"; })) << w.Text();
  // One character outside the basic plane (a surrogate pair), accented and non-Latin ones.
  const std::string text = "\xF0\x9F\x98\x80ñé€ж";
  ASSERT_TRUE(inj->Text(text));
  EXPECT_TRUE(pumpUntil([&] { return w.Text() == "a" + text; })) << w.Text();
  // Backspace by text removes ж; ArrowLeft (an extended key) moves the caret before €.
  ASSERT_TRUE(inj->Text("\b"));
  const Key* left = KeyByCode("ArrowLeft");
  ASSERT_TRUE(left);
  ASSERT_TRUE(inj->Key(*left, true));
  ASSERT_TRUE(inj->Key(*left, false));
  ASSERT_TRUE(inj->Text("x"));
  EXPECT_TRUE(pumpUntil([&] { return w.Text() == "a\xF0\x9F\x98\x80ñéx€"; })) << w.Text();
}

TEST(WinInject, BlockLocalRefusalKeepsStateAndCloseEndsEverything) {
  auto inj = open();
  ASSERT_TRUE(inj);
  // Wine has no BlockInput; Windows refuses it without administrator rights. Either way the
  // refusal carries the text, and unblocking what is not blocked succeeds without a call.
  auto st = inj->BlockLocal(true);
  if (!st) {
    EXPECT_EQ(st.error().Message().rfind(
                  "input: BlockInput falló (requiere ejecutar como administrador): ", 0),
              0u)
        << st.error().Message();
    EXPECT_TRUE(inj->BlockLocal(false));
  }

  EXPECT_TRUE(inj->Close());
  EXPECT_TRUE(inj->Close());
  for (auto r : {inj->MouseMove(1, 1), inj->Scroll(0, 120), inj->Text("a"), inj->BlockLocal(true),
                 inj->MouseButton(ButtonLeft, true), inj->Key(*KeyByCode("KeyA"), true)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInjectorClosed)) << r.error().Message();
  }
  EXPECT_EQ(ErrInjectorClosed.Message(), "input: inyector cerrado");
  CursorPosition c = inj->CursorPos();
  EXPECT_FALSE(c.Visible);
  EXPECT_EQ(c.X, 0);
  EXPECT_EQ(c.Y, 0);
}

TEST(WinInject, UnknownButtonAndEmptyOperations) {
  auto inj = open();
  ASSERT_TRUE(inj);
  auto st = inj->MouseButton(Button(9), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "input: botón 9 desconocido");
  // Nothing to send is a success, not a short count of zero.
  EXPECT_TRUE(inj->Scroll(0, 0));
  EXPECT_TRUE(inj->Text(""));
}

}  // namespace
}  // namespace qd::input::win

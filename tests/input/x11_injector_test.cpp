// The X11 injector on a private Xvfb, checked from a separate X client: a full-screen test window
// that receives the moves, buttons, wheel, keys and typed text as any application would.
#include "input/x11/x11_injector.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/utf8.h"
#include "core/x11/xcb_conn.h"
#include "input/controller.h"
#include "input/keys.h"
#include "input/platform_injector.h"
#include "support/x11/xvfb.h"

// Xlib last: its macros would break the headers above.
#include "support/x11/test_window.h"

namespace qd::input::x11 {
namespace {

using testing::TestWindow;
using testing::Xvfb;
using namespace std::chrono_literals;

const input::Key& keyNamed(std::string_view code) {
  for (const auto& k : KeyTable()) {
    if (k.Code == code) return k;
  }
  throw std::runtime_error("no key");
}

// The slave devices attached to the core pointer and keyboard that are not XTest's.
std::vector<xcb_input_device_id_t> physicalDevices(xcb_connection_t* c) {
  free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL),
                                            nullptr);
  std::vector<xcb_input_device_id_t> out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    std::string name(xcb_input_xi_device_info_name(it.data),
                     static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if ((it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
         it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) &&
        name.find("XTEST") == std::string::npos) {
      out.push_back(it.data->deviceid);
    }
  }
  free(r);
  return out;
}

// The status of an XI2 grab of the device by c (released again at once when it succeeded).
int grabStatus(xcb_connection_t* c, xcb_input_device_id_t id) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
  auto* r = xcb_input_xi_grab_device_reply(
      c,
      xcb_input_xi_grab_device(c, root, XCB_CURRENT_TIME, XCB_NONE, id,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
      nullptr);
  int status = r ? r->status : -1;
  free(r);
  if (status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, id);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  return status;
}

std::unique_ptr<X11Injector> open(const Xvfb& x) {
  auto inj = X11Injector::Open(x.Display());
  EXPECT_TRUE(inj.has_value()) << (inj ? "" : inj.error().Message());
  return inj ? std::move(*inj) : nullptr;
}

TEST(X11Inject, MovesButtonsAndCursorPosition) {
  Xvfb x(800, 600);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->Name(), "x11-xtest");

  ASSERT_TRUE(inj->MouseMove(123, 456).has_value());
  auto m = w.Next({MotionNotify});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->xmotion.x_root, 123);
  EXPECT_EQ(m->xmotion.y_root, 456);
  auto pos = inj->CursorPos();
  EXPECT_TRUE(pos.Visible);
  EXPECT_EQ(pos.X, 123);
  EXPECT_EQ(pos.Y, 456);
  Window r, ch;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(w.Dpy(), DefaultRootWindow(w.Dpy()), &r, &ch, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, pos.X);
  EXPECT_EQ(ry, pos.Y);

  // Technician's button → X button, pressed and released where the pointer is.
  struct Case {
    input::Button b;
    unsigned x;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 8}, {5, 9}};
  for (auto c : cases) {
    ASSERT_TRUE(inj->MouseButton(c.b, true).has_value());
    ASSERT_TRUE(inj->MouseButton(c.b, false).has_value());
    auto p = w.Next({ButtonPress});
    ASSERT_TRUE(p) << int(c.b);
    EXPECT_EQ(p->xbutton.button, c.x);
    EXPECT_EQ(p->xbutton.x_root, 123);
    auto rel = w.Next({ButtonRelease});
    ASSERT_TRUE(rel) << int(c.b);
    EXPECT_EQ(rel->xbutton.button, c.x);
  }
  for (input::Button bad : {0, 6}) {
    auto st = inj->MouseButton(bad, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), fmt::format("input: botón {} desconocido", bad));
  }
}

// The payload kinds a controller sent, in order.
class KindsConn final : public Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(p.begin(), p.end());
    return {};
  }
  size_t Count(uint8_t kind) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const auto& p) { return p[0] == kind; }));
  }
  std::vector<uint8_t> Last(uint8_t kind) {
    std::lock_guard lock(mu_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if ((*it)[0] == kind) return *it;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
};

bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The controller's pointer reports over this injector: the pointer's raw motion is announced, so
// a pointer standing still is reported once while the state reports go on, and a move made by
// another client (the person's mouse) is reported.
TEST(X11Inject, PointerReportedOnlyWhenItMoves) {
  Xvfb x(800, 600);
  std::shared_ptr<X11Injector> inj = open(x);
  ASSERT_TRUE(inj);
  EXPECT_TRUE(inj->AnnouncesMotion());
  xcb_connection_t* mouse = xcb_connect(x.Display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(mouse), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(mouse)).data->root;
  auto moveTo = [&](int16_t px, int16_t py) {
    xcb_test_fake_input(mouse, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, px, py, 0);
    free(xcb_get_input_focus_reply(mouse, xcb_get_input_focus(mouse), nullptr));
  };

  // The person's move is announced.
  core::Chan<bool> moved{1};
  inj->WatchMotion(moved);
  moveTo(100, 100);
  EXPECT_TRUE(moved.Recv(core::Context::Background().WithTimeout(30s)).has_value());

  KindsConn conn;
  auto ctl = NewController(inj, conn, {.AllowControl = true});
  core::Context ctx = core::Context::Background().WithCancel();
  std::jthread loop([&] { (void)ctl->Run(ctx); });

  ASSERT_TRUE(eventually([&] { return conn.Count(KindCursor) >= 1; }));
  const size_t states = conn.Count(KindState);
  ASSERT_TRUE(eventually([&] { return conn.Count(KindState) >= states + 2; }));
  EXPECT_EQ(conn.Count(KindCursor), 1u) << "reports of a pointer standing still";

  moveTo(321, 234);
  EXPECT_TRUE(eventually([&] { return conn.Last(KindCursor) == MarshalCursor(321, 234); }));
  EXPECT_EQ(conn.Count(KindCursor), 2u);
  xcb_disconnect(mouse);

  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(ctl->Close());
}

TEST(X11Inject, WheelNotchesAndRemainders) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->MouseMove(10, 10).has_value());
  // Each call's whole notches become clicks; the remainder waits for the next call. A final
  // left click marks the end, so that a missing or extra wheel click shows.
  struct Step {
    int dx, dy;
  } steps[] = {{0, 120}, {0, -240}, {0, 60},  {0, 60}, {0, 100},
               {120, 0}, {-120, 0}, {-50, 0}, {-70, 0}};
  for (auto s : steps) ASSERT_TRUE(inj->Scroll(s.dx, s.dy).has_value());
  ASSERT_TRUE(inj->MouseButton(1, true).has_value());
  ASSERT_TRUE(inj->MouseButton(1, false).has_value());
  std::vector<unsigned> got;
  for (;;) {
    auto p = w.Next({ButtonPress});
    ASSERT_TRUE(p);
    if (p->xbutton.button == 1) break;
    got.push_back(p->xbutton.button);
  }
  // 120 down; 240 up; 60+60 down; 100 kept; 120 right; 120 left; 50+70 left.
  EXPECT_EQ(got, (std::vector<unsigned>{5, 4, 4, 5, 7, 6, 6}));
}

TEST(X11Inject, KeysByEvdevCode) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  const auto& a = keyNamed("KeyA");
  const auto& shift = keyNamed("ShiftLeft");
  ASSERT_TRUE(inj->Key(a, true).has_value());
  ASSERT_TRUE(inj->Key(a, false).has_value());
  ASSERT_TRUE(inj->Key(shift, true).has_value());
  ASSERT_TRUE(inj->Key(a, true).has_value());
  ASSERT_TRUE(inj->Key(a, false).has_value());
  ASSERT_TRUE(inj->Key(shift, false).has_value());
  ASSERT_TRUE(inj->Key(keyNamed("Digit1"), true).has_value());
  ASSERT_TRUE(inj->Key(keyNamed("Digit1"), false).has_value());
  EXPECT_EQ(w.Typed(3), "aA1");
  // Keys without characters arrive with their keycode (evdev + 8).
  ASSERT_TRUE(inj->Key(keyNamed("ArrowLeft"), true).has_value());
  auto ev = w.Next({KeyPress});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->xkey.keycode, 105u + 8u);
  EXPECT_EQ(XLookupKeysym(&ev->xkey, 0), static_cast<KeySym>(0xFF51));
  ASSERT_TRUE(inj->Key(keyNamed("ArrowLeft"), false).has_value());
}

TEST(X11Inject, TextOutsideLatin1AndKeymapRestoredOnClose) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  // The freshly started client looks the keymap up once before any remapping.
  ASSERT_TRUE(inj->Text("x").has_value());
  ASSERT_EQ(w.Typed(1), "x");

  const std::string text = "é € ж 😀 Hola, ¿qué tal? Ñandú\tfin\n";
  ASSERT_TRUE(inj->Text(text).has_value());
  std::string want = text;
  want.back() = '\r';  // Enter types a carriage return
  EXPECT_EQ(w.Typed(want.size()), want);
  // The same rare characters again: their keycodes are still mapped.
  ASSERT_TRUE(inj->Text("жж😀").has_value());
  EXPECT_EQ(w.Typed(std::string("жж😀").size()), "жж😀");
  ASSERT_TRUE(inj->Text("").has_value());

  EXPECT_FALSE(w.KeycodesOf(0x01000436).empty());  // ж
  ASSERT_TRUE(inj->Close().has_value());
  XSync(w.Dpy(), False);
  for (KeySym ks : {0x01000436UL, 0x010020ACUL, 0x0101F600UL, 0xE9UL}) {
    EXPECT_TRUE(w.KeycodesOf(ks).empty()) << std::hex << ks;
  }
}

TEST(X11Inject, MoreRareCharactersThanSpareKeycodes) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->Text("x").has_value());
  ASSERT_EQ(w.Typed(1), "x");
  // The Cyrillic lower-case alphabet: more characters than spare keycodes, so keycodes are
  // remapped again. The window reads while the text is typed, as an application does: it looks
  // each key up when it reads it, so a keycode remapped before then would give the new character.
  std::string text;
  for (char32_t r = 0x430; r <= 0x44F; ++r) core::AppendUTF8(text, r);
  auto typed = std::async(std::launch::async, [&] { return w.Typed(text.size()); });
  ASSERT_TRUE(inj->Text(text).has_value());
  EXPECT_EQ(typed.get(), text);
}

TEST(X11Inject, KeymapChangedByAnotherClientIsHonoured) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->Text("ж").has_value());
  ASSERT_EQ(w.Typed(2), "ж");
  auto kcs = w.KeycodesOf(0x01000436);
  ASSERT_EQ(kcs.size(), 1u);
  // Another client gives that keycode a keysym of its own.
  KeySym q[2] = {'q', 'Q'};
  int min, max, per;
  XDisplayKeycodes(w.Dpy(), &min, &max);
  XFree(XGetKeyboardMapping(w.Dpy(), static_cast<KeyCode>(min), 1, &per));
  std::vector<KeySym> row(per, NoSymbol);
  row[0] = q[0];
  row[1] = q[1];
  XChangeKeyboardMapping(w.Dpy(), kcs[0], per, row.data(), 1);
  XSync(w.Dpy(), False);
  ASSERT_TRUE(inj->Text("жq").has_value());
  EXPECT_EQ(w.Typed(3), "жq");
  ASSERT_TRUE(inj->Close().has_value());
  XSync(w.Dpy(), False);
  // The other client's mapping stays; ours is gone.
  EXPECT_EQ(w.KeycodesOf('q').size(), 2u);
  EXPECT_TRUE(w.KeycodesOf(0x01000436).empty());
}

TEST(X11Inject, CloseReleasesWhatIsHeldAndLaterCallsFail) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->MouseMove(5, 5).has_value());
  ASSERT_TRUE(inj->Key(keyNamed("KeyB"), true).has_value());
  ASSERT_TRUE(inj->MouseButton(3, true).has_value());
  ASSERT_TRUE(w.Next({KeyPress}));
  ASSERT_TRUE(w.Next({ButtonPress}));
  ASSERT_TRUE(inj->Close().has_value());
  bool key = false, button = false;
  for (int i = 0; i < 2; ++i) {
    auto ev = w.Next({KeyRelease, ButtonRelease});
    ASSERT_TRUE(ev);
    if (ev->type == KeyRelease) key = ev->xkey.keycode == 48u + 8u;
    if (ev->type == ButtonRelease) button = ev->xbutton.button == 3u;
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(button);

  EXPECT_TRUE(inj->Close().has_value());
  for (auto st : {inj->MouseMove(1, 1), inj->Text("a"), inj->Key(keyNamed("KeyA"), true),
                  inj->Scroll(0, 120), inj->BlockLocal(false)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Is(st.error(), ErrInjectorClosed));
  }
  EXPECT_FALSE(inj->CursorPos().Visible);
}

TEST(X11Inject, BlockLocalLeavesInjectionWorking) {
  Xvfb x(320, 240);
  TestWindow w(x.Display());
  auto inj = open(x);
  ASSERT_TRUE(inj);
  testing::Painter other(x.Display());
  auto physical = physicalDevices(other.Conn());
  ASSERT_EQ(physical.size(), 2u);  // Xvfb's mouse and keyboard
  auto st = inj->BlockLocal(true);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(inj->BlockLocal(true).has_value());
  // The grabbed devices are detached from the core pointer and keyboard, and no other client can
  // take them; the XTest ones stay free, so the technician's text still arrives.
  EXPECT_TRUE(physicalDevices(other.Conn()).empty());
  for (auto id : physical) EXPECT_EQ(grabStatus(other.Conn(), id), XCB_GRAB_STATUS_ALREADY_GRABBED);
  ASSERT_TRUE(inj->Text("ok").has_value());
  EXPECT_EQ(w.Typed(2), "ok");
  ASSERT_TRUE(inj->BlockLocal(false).has_value());
  EXPECT_EQ(physicalDevices(other.Conn()), physical);
  for (auto id : physical) EXPECT_EQ(grabStatus(other.Conn(), id), XCB_GRAB_STATUS_SUCCESS);
}

TEST(X11Inject, DisplayGoneGivesErrorsNotAnExit) {
  Xvfb x(320, 240);
  auto inj = open(x);
  ASSERT_TRUE(inj);
  ASSERT_TRUE(inj->MouseMove(1, 1).has_value());
  x.Kill();
  // The first calls may still fit in the socket; the connection breaks within a few.
  core::Status st;
  for (int i = 0; i < 50 && st.has_value(); ++i) st = inj->MouseMove(i, i);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), core::x11::ErrDisplayGone)) << st.error().Message();
  EXPECT_FALSE(inj->CursorPos().Visible);
  EXPECT_FALSE(inj->Text("a").has_value());
  EXPECT_TRUE(inj->Close().has_value());
}

TEST(X11Inject, MissingDisplayIsAClearError) {
  auto inj = X11Injector::Open(":9998");
  ASSERT_FALSE(inj.has_value());
  EXPECT_NE(inj.error().Message().find(":9998"), std::string::npos) << inj.error().Message();
}

}  // namespace
}  // namespace qd::input::x11

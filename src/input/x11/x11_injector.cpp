// The X11 injector: XTest fake input, keymap look-ups and spare-keycode remapping for text, and
// XInput2 grabs for blocking local input, all on one thread that owns the connection.
#include "input/x11/x11_injector.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/utf8.h"
#include "core/x11/event_thread.h"
#include "core/x11/xcb_conn.h"

namespace qd::input::x11 {

using core::Errorf;
using core::Fail;
using core::x11::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// Drives an X display by faking key, button and motion events through XTest, and blocks local
// input by grabbing the physical devices. Public operations go through State::run, which executes
// them on the event thread, where the same state is also updated by incoming events. Text is typed
// from a local copy of the keymap, and characters that the keymap lacks are mapped for a while
// onto keycodes that were empty. init must fill the keymap and the spares before the thread object
// exists. Close releases held input, restores the borrowed keycodes and drops the connection, in
// that order.
constexpr auto kReuseGuard = std::chrono::milliseconds(200);
constexpr int kWheelNotch = 120;
constexpr xcb_keysym_t kShiftL = 0xFFE1, kReturn = 0xFF0D, kTab = 0xFF09, kBackSpace = 0xFF08;

// The keysym of a character: Latin-1 keysyms are the code points themselves, every other
// character has the Unicode keysym 0x01000000 + code point.
xcb_keysym_t keysymOf(char32_t r) {
  // ñ (U+00F1) stays 0xF1, while € (U+20AC) becomes 0x010020AC. Control codes are left out of the
  // direct ranges.
  if ((r >= 0x20 && r <= 0x7E) || (r >= 0xA0 && r <= 0xFF)) return r;
  return 0x01000000u | r;
}

}  // namespace

// After init, the keymap, spares, held input and grabs are used only in jobs and event handling on
// the thread. The exceptions are closed, which is atomic, motion, which has its mutex, and
// rawMotion, which init alone writes.
struct X11Injector::State {
  core::x11::Display d;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::unique_ptr<core::x11::EventThread> thread;
  std::atomic<bool> closed = false;

  // The keymap as the server has it (kept current through MappingNotify).
  uint8_t minKc = 8, maxKc = 255, per = 0;
  // One row of per keysyms for each keycode from minKc on. With minKc 8 and per 7, keycode 38 in
  // column 1 is at 30 · 7 + 1 = 211.
  std::vector<xcb_keysym_t> syms;
  bool evdev = false;

  struct Spare {
    uint8_t kc;
    xcb_keysym_t sym = 0;  // what we mapped it to, 0 while unused
    Clock::time_point used{};
  };
  // Keycodes whose row was empty at start; one leaves the list when another client gives it a
  // keysym.
  std::vector<Spare> spares;
  std::set<uint8_t> remapped;  // spares to restore at the end

  // What Key and MouseButton have pressed and not yet released, so that Close can let go of it.
  // Text is absent because it sends its presses and releases in pairs.
  std::set<uint8_t> heldKeys;
  std::set<uint8_t> heldButtons;
  // Wheel movement not yet sent, less than one notch between calls.
  int wheelX = 0, wheelY = 0;
  // The devices under our grab; not empty means the block is on.
  std::vector<xcb_input_device_id_t> grabbed;
  bool xi2 = false;
  uint8_t xiOpcode = 0;
  bool rawMotion = false;  // raw motion selected on the root window
  std::mutex motionMu;     // guards motion, read on the thread, set by WatchMotion
  std::optional<core::Chan<bool>> motion;

  xcb_keysym_t sym(uint8_t kc, int col) const {
    // Column per and beyond do not exist in the table, so they read as 0, which X uses for no
    // symbol.
    if (kc < minKc || kc > maxKc || col >= per) return 0;
    return syms[size_t(kc - minKc) * per + col];
  }

  // A read of the full range replaces the table and sets per; a smaller one overwrites only its
  // own rows. False means the server gave no reply or a keymap with no columns.
  bool loadKeymap(uint8_t first, int count) {
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr));
    if (!r) return false;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
    int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
    if (first == minKc && count == maxKc - minKc + 1) {
      per = r->keysyms_per_keycode;
      syms.assign(k, k + n);
      return per > 0;
    }
    // A new row width shifts every offset, so the whole table is read again. That call takes the
    // branch above and can't recurse further.
    if (r->keysyms_per_keycode != per) return loadKeymap(minKc, maxKc - minKc + 1);
    std::copy(k, k + n, syms.begin() + ptrdiff_t(first - minKc) * per);
    return true;
  }

  void onEvent(xcb_generic_event_t* ev) {
    if ((ev->response_type & 0x7f) == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
      // Raw motion comes from the selection on the root window, plain motion from the devices we
      // have grabbed. The opcode check keeps other extensions' generic events out.
      if (ge->extension == xiOpcode &&
          (ge->event_type == XCB_INPUT_RAW_MOTION || ge->event_type == XCB_INPUT_MOTION)) {
        std::lock_guard lock(motionMu);
        if (motion) (void)motion->TrySend(true);
      }
      return;
    }
    if ((ev->response_type & 0x7f) != XCB_MAPPING_NOTIFY) return;
    auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
    if (m->request != XCB_MAPPING_KEYBOARD) return;
    // The table must be current before the spares are compared with it.
    loadKeymap(m->first_keycode, m->count);
    // A spare that another client has given a keysym is no longer ours to use or restore.
    std::erase_if(spares, [&](const Spare& s) {
      // Our own remapping also raises this event, but borrow has already noted the keysym in
      // s.sym, so the two agree and the spare stays.
      bool taken = sym(s.kc, 0) != s.sym;
      if (taken) remapped.erase(s.kc);
      return taken;
    });
  }

  core::Status alive() {
    if (closed) return Fail(ErrInjectorClosed);
    if (xcb_connection_has_error(c) != 0)
      return Fail(core::Wrap(core::x11::ErrDisplayGone, "input"));
    return {};
  }

  // xcb buffers requests, so without this an event could wait in the process. The error check
  // notices a broken connection, not a request that the server refused.
  core::Status flush() {
    xcb_flush(c);
    if (xcb_connection_has_error(c) != 0)
      return Fail(core::Wrap(core::x11::ErrDisplayGone, "input"));
    return {};
  }

  // A round trip: when it returns, the server has carried out every request sent before.
  core::Status sync() {
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!r) return Fail(core::Wrap(core::x11::ErrDisplayGone, "input"));
    return {};
  }

  // Only motion names a window, the root, which makes x and y coordinates of that screen; keys and
  // buttons act wherever the focus or pointer is.
  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
  }

  // The set takes a repeated press of the same key once, so a single release at Close is enough.
  void key(uint8_t kc, bool down) {
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc);
    if (down) {
      heldKeys.insert(kc);
    } else {
      heldKeys.erase(kc);
    }
  }

  // The keycode (and whether Shift is needed) that types keysym ks, or 0.
  std::pair<uint8_t, bool> find(xcb_keysym_t ks) const {
    // Column 0 of all keycodes is searched before column 1, so a key that needs no Shift is
    // preferred.
    for (int col : {0, 1}) {
      for (int kc = minKc; kc <= maxKc; ++kc) {
        if (sym(static_cast<uint8_t>(kc), col) == ks) return {static_cast<uint8_t>(kc), col == 1};
      }
    }
    return {0, false};
  }

  uint8_t keycodeOf(const input::Key& k) const {
    // Evdev keymaps number keys as the kernel code plus 8, so A, code 30, is keycode 38. This
    // keeps the physical position whatever the layout. Other keymaps are searched by keysym, and
    // the Shift answer is dropped.
    if (evdev && k.Evdev + 8 <= maxKc) return static_cast<uint8_t>(k.Evdev + 8);
    return find(k.Keysym).first;
  }

  // Maps ks to the spare keycode that has rested longest, waiting out its reuse guard.
  core::Result<uint8_t> borrow(xcb_keysym_t ks) {
    for (Spare& s : spares) {
      if (s.sym == ks) {
        s.used = Clock::now();
        return s.kc;
      }
    }
    if (spares.empty())
      return Fail(core::Error(
          "input: el teclado de la pantalla X no tiene códigos libres para escribir este texto"));
    // Unused spares carry the clock's zero time, so they are taken before any spare is recycled.
    Spare& s = *std::min_element(spares.begin(), spares.end(),
                                 [](const Spare& a, const Spare& b) { return a.used < b.used; });
    // A client translates a key event with the keymap it finds when it handles the event, so
    // remapping too soon could change a character already typed. A spare used 50 ms ago makes this
    // wait 150 ms.
    if (auto wait = s.used + kReuseGuard - Clock::now(); wait > Clock::duration::zero()) {
      // Sends the buffered events before sleeping, so that clients can handle them during the
      // wait.
      if (auto st = flush(); !st) return Fail(st.error());
      std::this_thread::sleep_for(wait);
    }
    std::vector<xcb_keysym_t> row(per, 0);
    row[0] = ks;
    // The same keysym in the Shift column makes the character come out right even while Shift is
    // held.
    if (per > 1) row[1] = ks;
    xcb_change_keyboard_mapping(c, 1, s.kc, per, row.data());
    // The local copy changes at once, so find sees the new key for the next character without
    // waiting for the server's notice.
    std::copy(row.begin(), row.end(), syms.begin() + ptrdiff_t(s.kc - minKc) * per);
    s.sym = ks;
    s.used = Clock::now();
    // The mapping is changed for every client of the display, so the keycode is noted for
    // restoring at Close.
    remapped.insert(s.kc);
    return s.kc;
  }

  core::Status typeKeysym(xcb_keysym_t ks) {
    auto [kc, shift] = find(ks);
    if (kc != 0) {
      // find may return a keycode borrowed earlier. Renewing its time makes the guard count from
      // the latest use, not from the mapping.
      for (Spare& s : spares) {
        if (s.kc == kc) s.used = Clock::now();
      }
    } else {
      auto b = borrow(ks);
      if (!b) return Fail(b.error());
      kc = *b;
      shift = false;
    }
    uint8_t shiftKc = shift ? find(kShiftL).first : 0;
    // Shift has to go down before the key and come up after it, or the key would give its
    // unshifted symbol.
    if (shiftKc != 0) fake(XCB_KEY_PRESS, shiftKc);
    fake(XCB_KEY_PRESS, kc);
    fake(XCB_KEY_RELEASE, kc);
    if (shiftKc != 0) fake(XCB_KEY_RELEASE, shiftKc);
    return {};
  }

  core::Status text(std::string_view s) {
    // A keymap change by another client must be known before choosing keycodes.
    thread->WaitEvent([](xcb_generic_event_t*) { return false; }, Clock::now());
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      i += core::DecodeRune(s, i, r);
      xcb_keysym_t ks;
      switch (r) {
        case '\n':
        case '\r':
          ks = kReturn;
          break;
        case '\t':
          ks = kTab;
          break;
        case '\b':
          ks = kBackSpace;
          break;
        default:
          // The continue belongs to the loop: other control characters are skipped and the text
          // goes on after them.
          if (r < 0x20 || (r >= 0x7F && r < 0xA0)) continue;  // no character to type
          ks = keysymOf(r);
      }
      // A failure ends the text here; characters already sent stay typed.
      if (auto st = typeKeysym(ks); !st) return st;
    }
    return flush();
  }

  // Writes empty rows, which is what these keycodes held when they were chosen as spares.
  void restoreKeymap() {
    std::vector<xcb_keysym_t> none(per, 0);
    for (uint8_t kc : remapped) xcb_change_keyboard_mapping(c, 1, kc, per, none.data());
    remapped.clear();
  }

  // The server keeps a faked press down until a release arrives, so a key left held would go on
  // acting after we disconnect.
  void releaseAll() {
    for (uint8_t b : heldButtons) fake(XCB_BUTTON_RELEASE, b);
    heldButtons.clear();
    for (uint8_t kc : heldKeys) fake(XCB_KEY_RELEASE, kc);
    heldKeys.clear();
  }

  void ungrab() {
    for (auto id : grabbed) xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, id);
    grabbed.clear();
  }

  core::Status block(bool on) {
    if (!on) {
      ungrab();
      // The round trip makes sure the devices are free again before the caller is told so.
      return sync();
    }
    // A repeated request keeps the existing grabs.
    if (!grabbed.empty()) return {};
    const char* limits =
        " (el bloqueo solo disuade: no impide cambiar de consola ni SysRq, y no existe en Wayland)";
    if (!xi2)
      return Fail(Errorf(
          "input: la pantalla X no tiene XInput2 para bloquear el teclado y el ratón locales{}",
          limits));
    Reply<xcb_input_xi_query_device_reply_t> r(xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!r) return Fail(core::Wrap(core::x11::ErrDisplayGone, "input"));
    std::vector<xcb_input_device_id_t> physical;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      auto* info = it.data;
      // Only slave devices stand for hardware; the masters combine them, and grabbing those would
      // catch the injected events too.
      if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER &&
          info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) {
        continue;
      }
      std::string_view name(xcb_input_xi_device_info_name(info),
                            static_cast<size_t>(xcb_input_xi_device_info_name_length(info)));
      // XTest events come from slave devices of their own, which must stay free or the block would
      // swallow our own input.
      if (name.find("XTEST") != std::string_view::npos) continue;
      physical.push_back(info->deviceid);
    }
    if (physical.empty()) {
      return Fail(
          Errorf("input: la pantalla X no tiene teclado ni ratón físicos que bloquear{}", limits));
    }
    const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                          XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
                          XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_MOTION;
    // The block is all or nothing: the first device that can't be grabbed releases those taken
    // before it. A missing reply is reported as state −1.
    for (auto id : physical) {
      Reply<xcb_input_xi_grab_device_reply_t> g(xcb_input_xi_grab_device_reply(
          c,
          xcb_input_xi_grab_device(c, root, XCB_CURRENT_TIME, XCB_NONE, id,
                                   XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                   XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
          nullptr));
      if (!g || g->status != XCB_GRAB_STATUS_SUCCESS) {
        int status = g ? g->status : -1;
        ungrab();
        xcb_flush(c);
        return Fail(Errorf("input: no se pudo bloquear el dispositivo {} (estado {}){}", id, status,
                           limits));
      }
      grabbed.push_back(id);
    }
    return flush();
  }

  core::Status init(const std::string& display) {
    auto disp = core::x11::Connect(display);
    if (!disp) return Fail(core::Wrap(disp.error(), "input"));
    d = std::move(*disp);
    // A borrowed pointer: d owns the connection, and c is valid only until Close resets it.
    c = d.Conn.get();
    root = d.Screen->root;
    const auto* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (ext == nullptr || !ext->present) {
      return Fail(core::Error("input: la pantalla X no tiene la extensión XTEST"));
    }
    Reply<xcb_test_get_version_reply_t> v(
        xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!v) return Fail(core::Error("input: la extensión XTEST no respondió"));
    // XInput2 is optional: without it the injector still opens, but blocking fails and motion is
    // not announced.
    if (const auto* xi = xcb_get_extension_data(c, &xcb_input_id); xi && xi->present) {
      // A client has to announce its XInput2 version before it makes other requests of that
      // extension.
      Reply<xcb_input_xi_query_version_reply_t> q(
          xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
      xi2 = q && q->major_version >= 2;
      if (xi2) {
        xiOpcode = xi->major_opcode;
        // The request expects the mask words directly after the header, whose length of 1 counts
        // the single word here.
        struct {
          xcb_input_event_mask_t head;
          uint32_t mask;
        } sel{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        xcb_generic_error_t* e =
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &sel.head));
        // A refused selection is not fatal; AnnouncesMotion then answers false. The error object
        // belongs to the caller and has to be freed.
        rawMotion = e == nullptr;
        free(e);
      }
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKc = setup->min_keycode;
    maxKc = setup->max_keycode;
    if (!loadKeymap(minKc, maxKc - minKc + 1)) {
      return Fail(core::Error("input: no se pudo leer el teclado de la pantalla X"));
    }
    // An evdev keymap has a on 38 (evdev 30), Escape on 9 (evdev 1), Return on 36 (evdev 28).
    evdev = sym(38, 0) == 'a' && sym(9, 0) == 0xFF1B && sym(36, 0) == kReturn;
    // A keycode is spare only if every column is empty, so remapping it takes no symbol away from
    // the user's keyboard.
    for (int kc = minKc; kc <= maxKc; ++kc) {
      bool empty = true;
      for (int col = 0; col < per; ++col) empty = empty && sym(static_cast<uint8_t>(kc), col) == 0;
      if (empty) spares.push_back({static_cast<uint8_t>(kc)});
    }
    // Comes last because init has used the connection from the calling thread until now, and the
    // handler relies on the keymap filled in above.
    thread = std::make_unique<core::x11::EventThread>(
        c, [this](xcb_generic_event_t* ev) { onEvent(ev); });
    return {};
  }

  // Runs f on the thread; ErrInjectorClosed once closed.
  core::Status run(const std::function<core::Status()>& f) {
    core::Status st = Fail(ErrInjectorClosed);
    // closed is tested here and again by alive on the thread, since Close may begin between the
    // two.
    bool ran = !closed && thread->Do([&] {
      st = alive();
      if (st) st = f();
    });
    if (!ran) return Fail(ErrInjectorClosed);
    return st;
  }
};

X11Injector::X11Injector(std::unique_ptr<State> s) : s_(std::move(s)) {}

X11Injector::~X11Injector() { Close(); }

core::Result<std::unique_ptr<X11Injector>> X11Injector::Open(const std::string& display) {
  auto s = std::make_unique<State>();
  if (auto st = s->init(display); !st) return Fail(st.error());
  return std::unique_ptr<X11Injector>(new X11Injector(std::move(s)));
}

core::Status X11Injector::BlockLocal(bool on) {
  return s_->run([&] { return s_->block(on); });
}

core::Status X11Injector::Close() {
  // The exchange lets only the first caller do the work, so the destructor can call this after an
  // explicit Close.
  if (s_->closed.exchange(true)) return {};
  // Goes to the thread directly, since run would refuse the job now that closed is set.
  s_->thread->Do([&] {
    if (xcb_connection_has_error(s_->c) == 0) {
      s_->releaseAll();
      s_->restoreKeymap();
      s_->ungrab();
      // Waits until the server has carried out the releases and the restored keymap, before the
      // connection is dropped.
      s_->sync();
    }
    s_->thread->Stop();
  });
  // The stopped thread object stays until destruction: a concurrent call still asks it and gets
  // ErrInjectorClosed.
  s_->d.Conn.reset();
  return {};
}

// When closed, on a failed query, or with the pointer on another screen of the display, the
// default position is returned.
CursorPosition X11Injector::CursorPos() {
  CursorPosition pos;
  s_->run([&]() -> core::Status {
    Reply<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(s_->c, xcb_query_pointer(s_->c, s_->root), nullptr));
    if (r && r->same_screen) pos = {r->root_x, r->root_y, true};
    return {};
  });
  return pos;
}

void X11Injector::WatchMotion(core::Chan<bool> moved) {
  // The event thread reads the channel under the same lock, so it can be replaced while events
  // arrive.
  std::lock_guard lock(s_->motionMu);
  s_->motion = std::move(moved);
}

bool X11Injector::AnnouncesMotion() { return s_->rawMotion && !s_->closed; }

core::Status X11Injector::Key(const input::Key& key, bool down) {
  return s_->run([&]() -> core::Status {
    uint8_t kc = s_->keycodeOf(key);
    if (kc == 0)
      return Fail(Errorf("input: la tecla {} no existe en el teclado de la pantalla X", key.Code));
    s_->key(kc, down);
    return s_->flush();
  });
}

core::Status X11Injector::MouseButton(input::Button button, bool down) {
  // X uses buttons 4 to 7 for the wheel, so back and forward, 4 and 5 here, become 8 and 9. Entry
  // 0 only fills the index.
  static constexpr uint8_t kX[] = {0, 1, 2, 3, 8, 9};
  if (button < 1 || button > 5) return Fail(Errorf("input: botón {} desconocido", button));
  uint8_t b = kX[button];
  return s_->run([&]() -> core::Status {
    s_->fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b);
    if (down) {
      s_->heldButtons.insert(b);
    } else {
      s_->heldButtons.erase(b);
    }
    return s_->flush();
  });
}

core::Status X11Injector::MouseMove(int x, int y) {
  // The request carries signed 16-bit coordinates; without the clamp 40000 would wrap to a
  // negative position.
  auto cx = static_cast<int16_t>(std::clamp(x, 0, 32767));
  auto cy = static_cast<int16_t>(std::clamp(y, 0, 32767));
  return s_->run([&] {
    s_->fake(XCB_MOTION_NOTIFY, 0, cx, cy);
    return s_->flush();
  });
}

core::Status X11Injector::Scroll(int dx, int dy) {
  return s_->run([&] {
    auto clicks = [&](int& acc, int delta, uint8_t neg, uint8_t pos) {
      // The clamp bounds the number of clicks one call can send and keeps the sum far from
      // overflow.
      acc += std::clamp(delta, -1000000, 1000000);
      // Division truncates toward zero, so the remainder keeps its sign: −300 gives two clicks and
      // leaves −60, and a further −60 completes a third.
      int n = acc / kWheelNotch;
      acc -= n * kWheelNotch;
      for (int i = 0; i < std::abs(n); ++i) {
        s_->fake(XCB_BUTTON_PRESS, n > 0 ? pos : neg);
        s_->fake(XCB_BUTTON_RELEASE, n > 0 ? pos : neg);
      }
    };
    // X has no wheel amounts, only clicks of buttons: 4 is up, 5 down, 6 left and 7 right, so
    // positive dy scrolls down.
    clicks(s_->wheelY, dy, 4, 5);
    clicks(s_->wheelX, dx, 6, 7);
    return s_->flush();
  });
}

core::Status X11Injector::Text(std::string_view text) {
  return s_->run([&] { return s_->text(text); });
}

}  // namespace qd::input::x11

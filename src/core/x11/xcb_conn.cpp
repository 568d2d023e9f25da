// Opening an X connection with errors that name the display.
#include "core/x11/xcb_conn.h"

#include <cstdlib>

namespace qd::core::x11 {

// Opens an X connection and finds the screen that the display name selects, with failures that
// name the display. Connect hands out the connection; CheckConn and InternAtom then work on it.
const Error ErrDisplayGone("pantalla X: se perdió la conexión con la pantalla");

Result<Display> Connect(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') {
      return Fail(Error("pantalla X: la variable DISPLAY no está definida"));
    }
    name = env;
  }
  int screenNum = 0;
  // xcb_connect returns an object even when it fails, and that object must still be disconnected,
  // so conn owns it before the error check.
  ConnPtr conn(xcb_connect(name.c_str(), &screenNum));
  if (int err = xcb_connection_has_error(conn.get()); err != 0) {
    return Fail(Errorf("pantalla X: no se pudo conectar con la pantalla {} (error {})", name, err));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // With screenNum 1 and two screens, one step leaves rem at 1; a number past the end stops at rem
  // 0.
  for (int i = 0; i < screenNum && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    return Fail(
        Errorf("pantalla X: la pantalla {} no tiene la pantalla número {}", name, screenNum));
  }
  Display d;
  d.Screen = it.data;
  d.Conn = std::move(conn);
  d.Name = name;
  return d;
}

Status CheckConn(xcb_connection_t* c) {
  if (xcb_connection_has_error(c) != 0) return Fail(ErrDisplayGone);
  return {};
}

xcb_atom_t InternAtom(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace qd::core::x11

// The X connection shared by the X11 backends: opening one with a clear error when the display is
// missing or unreachable, and the error every backend returns once the display has gone away.
// XCB reports a broken connection through xcb_connection_has_error instead of ending the process
// as Xlib's default I/O error handler does, which is why the backends use XCB only.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace qd::core::x11 {

// "pantalla X: se perdió la conexión con la pantalla": the X server closed the connection.
extern const Error ErrDisplayGone;

struct ConnDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnPtr = std::unique_ptr<xcb_connection_t, ConnDeleter>;

// An open connection and the screen the display name selects.
struct Display {
  ConnPtr Conn;
  xcb_screen_t* Screen = nullptr;
  std::string Name;  // the display name used (":1")
};

// Opens display (DISPLAY when empty). Errors: DISPLAY unset, or the server unreachable.
Result<Display> Connect(const std::string& display = "");

// ErrDisplayGone when the connection is broken, else nothing.
Status CheckConn(xcb_connection_t* c);

// Interns an atom (one round trip); XCB_ATOM_NONE on failure.
xcb_atom_t InternAtom(xcb_connection_t* c, std::string_view name);

// A reply that frees itself.
template <class T>
struct ReplyDeleter {
  void operator()(T* p) const { free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, ReplyDeleter<T>>;

}  // namespace qd::core::x11

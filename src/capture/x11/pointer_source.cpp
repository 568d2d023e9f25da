// XFixes pointer shapes: a connection of its own that listens for cursor changes on the root
// window, so that asking costs one poll of the event queue while the shape stays the same, and a
// watch thread that announces the changes between calls.
#include "capture/x11/pointer_source.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/x11/event_watch.h"
#include "core/x11/xcb_conn.h"

namespace qd::capture::x11 {

namespace {

using core::x11::Reply;

const core::Error ErrNoXFixes("capture: el servidor X no tiene XFixes");

class xfixesPointer final : public PointerSource, public PointerEvents {
 public:
  xfixesPointer(core::x11::Display d, uint8_t firstEvent)
      : d_(std::move(d)), firstEvent_(firstEvent) {
    watch_ = std::make_unique<core::x11::EventWatch>(
        d_.Conn.get(), [this](xcb_generic_event_t* ev) { take(ev); }, [this] { announce(); });
  }
  ~xfixesPointer() override { watch_.reset(); }  // before the connection it reads

  core::Result<std::optional<PointerShape>> Changed() override {
    xcb_connection_t* c = d_.Conn.get();
    watch_->Pause();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      take(ev);
      free(ev);
    }
    auto shape = fetch(c);
    // A change reported while the reply was read waits in XCB's queue, out of the watch's sight.
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
      take(ev);
      free(ev);
    }
    watch_->Resume();
    return shape;
  }

  core::Chan<bool>& Changes() override { return changes_; }

 private:
  void announce() { (void)changes_.TrySend(true); }

  void take(const xcb_generic_event_t* ev) {
    if ((ev->response_type & 0x7f) != firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY) return;
    pending_.store(true);
    announce();
  }

  core::Result<std::optional<PointerShape>> fetch(xcb_connection_t* c) {
    if (auto st = core::x11::CheckConn(c); !st) return core::Fail(st.error());
    if (!pending_.exchange(false)) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) {
      if (auto st = core::x11::CheckConn(c); !st) return core::Fail(st.error());
      pending_.store(true);  // asked again at the next call
      announce();
      return std::nullopt;
    }
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    const std::span<const uint32_t> argb(xcb_xfixes_get_cursor_image_cursor_image(r.get()),
                                         static_cast<size_t>(std::max(n, 0)));
    PointerShape s =
        FinishPointer(r->width, r->height, r->xhot, r->yhot, FromPremultipliedARGB(argb));
    if (last_ && *last_ == s.ID) return std::nullopt;
    last_ = s.ID;
    return s;
  }

  core::x11::Display d_;
  uint8_t firstEvent_;
  std::optional<uint64_t> last_;
  std::atomic<bool> pending_{true};  // a change was notified (or nothing was read yet)
  core::Chan<bool> changes_{1};
  std::unique_ptr<core::x11::EventWatch> watch_;
};

}  // namespace

core::Result<std::unique_ptr<PointerSource>> OpenPointerSource(const std::string& display) {
  auto d = core::x11::Connect(display);
  if (!d) return core::Fail(d.error());
  xcb_connection_t* c = d->Conn.get();
  const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return core::Fail(ErrNoXFixes);
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!v || v->major_version < 2) return core::Fail(ErrNoXFixes);
  xcb_xfixes_select_cursor_input(c, d->Screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);
  const uint8_t first = ext->first_event;
  return std::unique_ptr<PointerSource>(new xfixesPointer(std::move(*d), first));
}

}  // namespace qd::capture::x11

namespace qd::capture {

core::Result<std::unique_ptr<PointerSource>> NewPointerSource() { return x11::OpenPointerSource(); }

}  // namespace qd::capture

// The X11 clipboard: an owner window on a connection and thread of its own, serving and reading
// the CLIPBOARD selection (INCR both ways), and XFixes notifications for the change counter.
#include "clipboard/x11/x11_clipboard.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <optional>

#include "core/utf8.h"
#include "core/x11/event_thread.h"
#include "core/x11/xcb_conn.h"

namespace qd::clipboard::x11 {

using core::Fail;
using core::x11::Reply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReplyWait = std::chrono::seconds(2);      // for the owner's answer or next step
constexpr auto kTransferIdle = std::chrono::seconds(10);  // an INCR reader that stopped reading
constexpr auto kReadLimit = std::chrono::seconds(30);     // a whole INCR read from another owner
constexpr size_t kMaxOutgoing = 16;                       // INCR transfers served at once

// Valid UTF-8 up to the first NUL (owners sometimes send a terminator), invalid bytes replaced,
// cut at a character boundary to at most kMaxText bytes.
std::string cleanText(std::string_view raw) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  raw = raw.substr(0, raw.find('\0'));
  std::string out;
  out.reserve(std::min(raw.size(), kMaxText));
  for (size_t i = 0; i < raw.size();) {
    char32_t r;
    i += core::DecodeRune(raw, i, r);
    std::string ch;
    core::AppendUTF8(ch, r);
    // Tested before appending, so a character goes in whole or not at all: with 2 bytes of room
    // left, a 3-byte "€" ends the text 2 bytes short of the limit.
    if (out.size() + ch.size() > kMaxText) break;
    out += ch;
  }
  return out;
}

// A Latin-1 byte is its own code point, so 0xE9 (é) becomes C3 A9. The loop variable is unsigned
// because a signed 0xE9 would turn negative and convert to a huge code point.
std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) core::AppendUTF8(out, ch);
  return out;
}

// Lossy: code points up to 0xFF become one byte and the rest become '?', so "é€" (5 bytes) gives
// E9 3F.
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += core::DecodeRune(s, i, r);
    out += r <= 0xFF ? static_cast<char>(r) : '?';
  }
  return out;
}

}  // namespace

// Once init has started the thread, Get and Set reach these fields through run, which hands the
// work to that thread; that is why they carry no mutex. seq is atomic because Seq loads it
// directly from the caller's thread.
struct X11Clipboard::State {
  core::x11::Display d;
  // Borrowed from d, which owns the connection.
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  std::unique_ptr<core::x11::EventThread> thread;
  // Points into xcb's own cache for the connection, so it must not be freed. Set only once the
  // version query has been answered.
  const xcb_query_extension_reply_t* xfixes = nullptr;
  std::atomic<uint32_t> seq = 0;

  // aProp is the property of win into which other owners write the text we ask for; aStamp is
  // touched only to obtain a timestamp. Keeping them apart lets each wait recognise its own
  // PropertyNotify.
  xcb_atom_t aClipboard = 0, aTargets = 0, aTimestamp = 0, aUTF8 = 0, aTextPlain = 0, aIncr = 0,
             aProp = 0, aStamp = 0;

  // What we serve while we own the selection.
  bool owning = false;
  // Null until the first successful set, and kept after ownership is lost, so check owning before
  // using it.
  std::shared_ptr<const std::string> text;
  // Server time at which we took the selection; requests dated earlier are refused.
  xcb_timestamp_t ownTime = 0;

  // INCR transfers to other clients, each waiting for its requestor to delete the property.
  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::string data;
    // Bytes of data already written to the requestor.
    size_t offset = 0;
    bool finished = false;  // the closing empty chunk is written
    Clock::time_point last;
  };
  // A list, because erasing one transfer leaves iterators to the others valid, which onIdle relies
  // on.
  std::list<Outgoing> outgoing;

  size_t maxProp() const {
    // The longest property one ChangeProperty can carry, and never more than one INCR step.
    size_t req = size_t(xcb_get_maximum_request_length(c)) * 4;
    // The server counts request length in 4-byte units; 1024 bytes are kept back for the request's
    // own fields. A limit of 65535 units gives 262140 bytes, so 261116 for data before the
    // kIncrChunk cap. The test keeps the unsigned subtraction from wrapping.
    return std::min(kIncrChunk, req > 1024 ? req - 1024 : req);
  }

  core::Error gone() { return core::Wrap(core::x11::ErrDisplayGone, "clipboard"); }

  // Answers a request; XCB_ATOM_NONE as property means refused. The other fields echo the request
  // so that the requestor can match the answer. The property must be written before this is
  // called, since the requestor may read it as soon as the event arrives.
  void notify(const xcb_selection_request_event_t* req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  void serve(const xcb_selection_request_event_t* req) {
    xcb_atom_t prop = req->property != XCB_ATOM_NONE ? req->property : req->target;  // old clients
    // A request dated before we took the selection was meant for the previous owner: with ownTime
    // 5000, one timed 4990 is refused. XCB_CURRENT_TIME carries no date and is accepted.
    bool valid = owning && req->selection == aClipboard && req->owner == win &&
                 (req->time == XCB_CURRENT_TIME || req->time >= ownTime);
    if (!valid) return notify(req, XCB_ATOM_NONE);
    if (req->target == aTargets) {
      // Must agree with the branches below: a format added there is found by clients only if it is
      // listed here too.
      xcb_atom_t targets[] = {aTargets, aTimestamp, aUTF8, aTextPlain, XCB_ATOM_STRING};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32,
                          std::size(targets), targets);
      return notify(req, prop);
    }
    if (req->target == aTimestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_INTEGER, 32, 1,
                          &ownTime);
      return notify(req, prop);
    }
    std::string data;
    if (req->target == aUTF8 || req->target == aTextPlain) {
      data = *text;
    } else if (req->target == XCB_ATOM_STRING) {
      data = utf8ToLatin1(*text);
    } else {
      return notify(req, XCB_ATOM_NONE);  // MULTIPLE and every other target: refused
    }
    // Small texts, the empty one included, go out in a single property.
    if (data.size() <= maxProp()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, req->target, 8,
                          static_cast<uint32_t>(data.size()), data.data());
      return notify(req, prop);
    }
    // INCR: announce the size, then one step each time the requestor deletes the property. Each
    // transfer holds a copy of the text, so their number is bounded.
    if (outgoing.size() >= kMaxOutgoing) return notify(req, XCB_ATOM_NONE);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Must come before the INCR announcement, or the requestor's first delete could pass unseen
    // and the transfer would never start. Event masks are kept per client, so the requestor's own
    // selection of events is untouched.
    xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, &mask);
    uint32_t size = static_cast<uint32_t>(data.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, aIncr, 32, 1, &size);
    outgoing.push_back(
        {req->requestor, prop, req->target, std::move(data), 0, false, Clock::now()});
    notify(req, prop);
  }

  // Sends the next chunk of the transfer whose window and property match. If maxProp were 100000,
  // a text of 250000 bytes would go out as 100000, 100000, 50000 and then 0 bytes; the empty chunk
  // tells the requestor that the text is complete.
  void step(const xcb_property_notify_event_t* ev) {
    // Our own writes also raise PropertyNotify, as new values; reacting to those would overwrite a
    // chunk not yet read.
    if (ev->state != XCB_PROPERTY_DELETE) return;
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != ev->window || it->property != ev->atom) continue;
      if (it->finished) {
        endTransfer(it);
        return;
      }
      size_t n = std::min(maxProp(), it->data.size() - it->offset);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<uint32_t>(n), it->data.data() + it->offset);
      it->offset += n;
      it->finished = n == 0;
      it->last = Clock::now();
      if (it->finished) endTransfer(it);
      xcb_flush(c);
      return;
    }
  }

  void endTransfer(std::list<Outgoing>::iterator it) {
    // Copied first, because erase invalidates the iterator.
    xcb_window_t w = it->requestor;
    outgoing.erase(it);
    bool more =
        std::any_of(outgoing.begin(), outgoing.end(), [&](auto& o) { return o.requestor == w; });
    // Events stay selected while another transfer to the same window needs them. Our own window
    // keeps its mask, on which now and waitNewValue depend.
    if (!more && w != win) {
      uint32_t none = 0;
      xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &none);
    }
  }

  void onEvent(xcb_generic_event_t* ev) {
    // The top bit only marks events sent by another client with SendEvent; they are handled like
    // the server's own.
    uint8_t type = ev->response_type & 0x7f;
    // Extension event codes are assigned by the server at run time, so this one cannot be a case
    // label.
    if (xfixes != nullptr && type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
      seq.fetch_add(1);
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR:
        if (reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection == aClipboard) {
          // Transfers already under way continue, each from its own copy of the text.
          owning = false;
        }
        break;
      case XCB_PROPERTY_NOTIFY:
        step(reinterpret_cast<xcb_property_notify_event_t*>(ev));
        break;
      default:
        break;
    }
  }

  void onIdle() {
    auto now = Clock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      // Taken before endTransfer erases the current element.
      auto next = std::next(it);
      if (now - it->last > kTransferIdle) endTransfer(it);
      it = next;
    }
    xcb_flush(c);
  }

  // A server timestamp: append nothing to a property of our window and read the time of the
  // PropertyNotify it causes.
  core::Result<xcb_timestamp_t> now() {
    // Even an append of zero bytes raises PropertyNotify.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, win, aStamp, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    xcb_generic_event_t* ev = thread->WaitEvent(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == win && p->atom == aStamp;
        },
        Clock::now() + kReplyWait);
    // Null covers both a timeout and a lost connection; the connection's error state tells them
    // apart.
    if (ev == nullptr) {
      if (xcb_connection_has_error(c) != 0) return Fail(gone());
      return Fail(core::Error("clipboard: la pantalla X no respondió"));
    }
    xcb_timestamp_t t = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
    free(ev);
    return t;
  }

  core::Status set(std::string_view s) {
    auto t = now();
    if (!t) return Fail(t.error());
    xcb_set_selection_owner(c, win, aClipboard, *t);
    // SetSelectionOwner has no reply, and the server silently ignores it when the timestamp is
    // older than the current owner's, so ownership is confirmed by asking. The fields below change
    // only after that, so a failed set leaves the previous text in place.
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, aClipboard), nullptr));
    if (!r) return Fail(gone());
    if (r->owner != win) return Fail(core::Error("clipboard: no se pudo tomar el portapapeles"));
    text = std::make_shared<const std::string>(s);
    ownTime = *t;
    owning = true;
    return {};
  }

  // Waits for the next PropertyNotify that sets our conversion property.
  bool waitNewValue() {
    xcb_generic_event_t* ev = thread->WaitEvent(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          // Our own deletes of aProp raise PropertyNotify too, with another state, and must not
          // count as a new chunk.
          return p->window == win && p->atom == aProp && p->state == XCB_PROPERTY_NEW_VALUE;
        },
        Clock::now() + kReplyWait);
    free(ev);
    return ev != nullptr;
  }

  core::Error noAnswer() {
    if (xcb_connection_has_error(c) != 0) return gone();
    return core::Error("clipboard: el dueño del portapapeles no respondió");
  }

  // Asks the owner for target; none when it refused. Reads INCR transfers to their end, keeping
  // at most kMaxRead bytes.
  core::Result<std::optional<std::string>> convert(xcb_atom_t target) {
    // Clears what an earlier conversion may have left, so that it is not taken for this answer.
    xcb_delete_property(c, win, aProp);
    xcb_convert_selection(c, win, aClipboard, target, aProp, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_generic_event_t* ev = thread->WaitEvent(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == win && n->selection == aClipboard;
        },
        Clock::now() + kReplyWait);
    if (ev == nullptr) return Fail(noAnswer());
    xcb_atom_t prop = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
    free(ev);
    if (prop == XCB_ATOM_NONE) return std::optional<std::string>();

    // Reads the property and deletes it in one request; during INCR that delete is what asks the
    // owner for the next chunk. The length is in 4-byte units rounded up, so a limit of 10 bytes
    // would ask for 3 units, and the surplus is trimmed by room.
    auto read = [&](std::string& out, xcb_atom_t& type) -> bool {
      Reply<xcb_get_property_reply_t> r(
          xcb_get_property_reply(c,
                                 xcb_get_property(c, 1, win, aProp, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                  static_cast<uint32_t>((kMaxRead + 3) / 4)),
                                 nullptr));
      if (!r) return false;
      type = r->type;
      // The server skips the requested delete when bytes remain unread, so it is done explicitly;
      // otherwise an INCR owner would wait forever.
      if (r->bytes_after > 0) xcb_delete_property(c, win, aProp);  // longer than we keep
      auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
      int n = xcb_get_property_value_length(r.get());
      // The value here is a size announcement, not text.
      if (type == aIncr) return true;
      // Once kMaxRead bytes are held, room is 0: later chunks are still consumed, so the owner can
      // finish, but dropped.
      size_t room = kMaxRead - std::min(kMaxRead, out.size());
      out.append(v, std::min(room, static_cast<size_t>(std::max(n, 0))));
      if (n == 0) type = XCB_ATOM_NONE;  // marks the end of an INCR transfer
      return true;
    };

    std::string data;
    xcb_atom_t type = XCB_ATOM_NONE;
    if (!read(data, type)) return Fail(noAnswer());
    if (type == aIncr) {
      xcb_flush(c);  // the delete above starts the transfer
      // An owner that never ends its steps must not hold the clipboard's thread forever.
      auto limit = Clock::now() + kReadLimit;
      for (;;) {
        // waitNewValue limits each step on its own, which an owner sending one byte per second
        // would satisfy indefinitely; this limits the sum.
        if (Clock::now() > limit) {
          return Fail(
              core::Error("clipboard: el dueño del portapapeles no terminó de enviar el texto"));
        }
        if (!waitNewValue()) return Fail(noAnswer());
        xcb_atom_t chunkType;
        if (!read(data, chunkType)) return Fail(noAnswer());
        xcb_flush(c);
        if (chunkType == XCB_ATOM_NONE) break;
      }
    }
    return std::optional<std::string>(std::move(data));
  }

  core::Result<std::string> get() {
    // A SelectionClear still unread would make us answer with a text that is no longer there.
    thread->WaitEvent([](xcb_generic_event_t*) { return false; }, Clock::now());
    // Answered from memory, without a conversion through the server.
    if (owning) return *text;
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, aClipboard), nullptr));
    if (!r) return Fail(gone());
    if (r->owner == XCB_NONE) return std::string();  // no owner: no text
    // UTF-8 first, since STRING holds only Latin-1. STRING is tried only after a refusal: an empty
    // UTF-8 text counts as an answer, and an error ends the call without a second wait.
    auto utf8 = convert(aUTF8);
    if (!utf8) return Fail(utf8.error());
    if (*utf8) return cleanText(**utf8);
    auto latin1 = convert(XCB_ATOM_STRING);
    if (!latin1) return Fail(latin1.error());
    if (*latin1) return cleanText(latin1ToUTF8(**latin1));
    return std::string();  // an owner without text
  }

  // Runs on the caller's thread and reads replies directly, which works because the event thread
  // does not exist yet. On failure thread stays null, which the destructor allows for.
  core::Status init(const std::string& display) {
    auto disp = core::x11::Connect(display);
    if (!disp) return Fail(core::Wrap(disp.error(), "clipboard"));
    d = std::move(*disp);
    c = d.Conn.get();
    xcb_intern_atom_cookie_t ck[8];
    const char* names[8] = {
        "CLIPBOARD", "TARGETS",      "TIMESTAMP",   "UTF8_STRING", "text/plain;charset=utf-8",
        "INCR",      "QD_SELECTION", "QD_TIMESTAMP"};
    // All eight requests leave before the first reply is read, costing one round trip instead of
    // eight. names and out must keep the same order.
    for (int i = 0; i < 8; ++i)
      ck[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(names[i])), names[i]);
    xcb_atom_t* out[8] = {&aClipboard, &aTargets, &aTimestamp, &aUTF8,
                          &aTextPlain, &aIncr,    &aProp,      &aStamp};
    for (int i = 0; i < 8; ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, ck[i], nullptr));
      if (!r) return Fail(core::Wrap(core::x11::ErrDisplayGone, "clipboard"));
      *out[i] = r->atom;
    }
    win = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Never mapped: it exists to own the selection and hold properties. An InputOnly window
    // requires depth 0.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, d.Screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
      // XFixes requires the client to negotiate a version before its other requests.
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
      if (v) {
        xfixes = ext;
        // The text also changes by vanishing, so the owner's window being destroyed and its client
        // closing are counted along with a new owner.
        xcb_xfixes_select_selection_input(
            c, win, aClipboard,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      }
    }
    // Without these notifications seq would stay at 0 and a poller would never see a change.
    if (xfixes == nullptr) {
      return Fail(core::Error("clipboard: la pantalla X no tiene la extensión XFIXES"));
    }
    // The window exists once the server answers.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c) != 0) return Fail(gone());
    // Started last, because the callbacks use the atoms, win and xfixes. They capture this, so a
    // State must stay at one address; X11Clipboard holds it by pointer.
    thread = std::make_unique<core::x11::EventThread>(
        c, [this](xcb_generic_event_t* ev) { onEvent(ev); }, [this] { onIdle(); });
    return {};
  }

  // Runs f on the event thread and returns its result. res starts as the connection-gone error, so
  // the early return on a broken connection needs no assignment. The captures by reference require
  // Do to return only after the closure has finished.
  template <class F>
  auto run(F f) -> decltype(f()) {
    decltype(f()) res = Fail(gone());
    if (!thread->Do([&] {
          if (xcb_connection_has_error(c) != 0) return;
          res = f();
        })) {
      return Fail(gone());
    }
    return res;
  }

  // The window is destroyed on the event thread, which is then stopped and released before the
  // members go, since its callbacks use c and the transfers.
  ~State() {
    if (thread) {
      thread->Do([&] {
        if (xcb_connection_has_error(c) == 0) {
          xcb_destroy_window(c, win);
          xcb_flush(c);
        }
        thread->Stop();
      });
      thread.reset();
    }
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<State> s) : s_(std::move(s)) {}
X11Clipboard::~X11Clipboard() = default;

core::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const std::string& display) {
  auto s = std::make_unique<State>();
  if (auto st = s->init(display); !st) return Fail(st.error());
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(s)));
}

core::Result<std::string> X11Clipboard::Get() {
  return s_->run([&] { return s_->get(); });
}

// set copies the text, so the view need only outlive this call.
core::Status X11Clipboard::Set(std::string_view text) {
  return s_->run([&] { return s_->set(text); });
}

// Does not go through run, so polling is not held up by a slow Get.
uint32_t X11Clipboard::Seq() { return s_->seq.load(); }

}  // namespace qd::clipboard::x11

// The X11 clipboard on a private Xvfb against xclip, a clipboard client written by others: texts
// in both directions (emoji, 262144 bytes), the targets offered, INCR from an owner that sends
// in steps, the change counter, and a display that goes away.
#include "clipboard/x11/x11_clipboard.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "clipboard/system.h"
#include "core/x11/xcb_conn.h"
#include "support/x11/xvfb.h"

namespace qd::clipboard::x11 {
namespace {

using testing::Process;
using testing::Xvfb;
using namespace std::chrono_literals;

const std::string kXclip = "/usr/bin/xclip";

std::unique_ptr<X11Clipboard> open(const Xvfb& x) {
  auto c = X11Clipboard::Open(x.Display());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

// A text of exactly n bytes mixing one-, two-, three- and four-byte characters.
std::string bigText(size_t n) {
  const std::string parts[] = {"a", "ñ", "€", "😀", "\n", "Z"};
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    const std::string& p = parts[i % std::size(parts)];
    if (s.size() + p.size() > n) {
      s.append(n - s.size(), 'x');
      break;
    }
    s += p;
  }
  return s;
}

// Waits until the counter moves past from (XFixes reported a new owner).
bool waitSeq(X11Clipboard& c, uint32_t from) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c.Seq() == from) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// xclip owning the clipboard with text; it serves until another client takes the selection.
std::unique_ptr<Process> xclipOwns(const Xvfb& x, X11Clipboard& c, const std::string& text) {
  uint32_t seq = c.Seq();
  auto p = std::make_unique<Process>(
      kXclip,
      std::vector<std::string>{"-display", x.Display(), "-selection", "clipboard", "-i", "-quiet"});
  p->WriteStdin(text);
  p->CloseStdin();
  EXPECT_TRUE(waitSeq(c, seq)) << "xclip never took the clipboard";
  return p;
}

TEST(X11Clipboard, OurTextReachesXclip) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "x11");
  ASSERT_NE(AsSequencer(*c), nullptr);
  for (const std::string& text : {std::string("héllo wörld 😀 €"), std::string("línea 1\nlínea 2\n"),
                                  bigText(262144), bigText(3 * kIncrChunk + 17)}) {
    uint32_t seq = c->Seq();
    ASSERT_TRUE(c->Set(text).has_value());
    auto r = x.Tool(kXclip, {"-selection", "clipboard", "-o"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == text) << "sizes " << r.out.size() << " " << text.size();
    EXPECT_TRUE(waitSeq(*c, seq));  // our own ownership counts as a change
    auto back = c->Get();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == text);
  }
}

TEST(X11Clipboard, TargetsOffered) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("año €").has_value());
  auto targets = x.Tool(kXclip, {"-selection", "clipboard", "-o", "-t", "TARGETS"});
  ASSERT_EQ(targets.exitCode, 0) << targets.err;
  for (const char* t :
       {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    EXPECT_NE(targets.out.find(t), std::string::npos) << t << " in " << targets.out;
  }
  struct Case {
    const char* target;
    std::string want;
  } cases[] = {
      {"UTF8_STRING", "año €"},
      {"text/plain;charset=utf-8", "año €"},
      {"STRING", "a\xF1o ?"},  // Latin-1; the euro sign has no Latin-1 form
  };
  for (const auto& k : cases) {
    auto r = x.Tool(kXclip, {"-selection", "clipboard", "-o", "-t", k.target});
    ASSERT_EQ(r.exitCode, 0) << k.target << r.err;
    EXPECT_EQ(r.out, k.want) << k.target;
  }
  auto refused = x.Tool(kXclip, {"-selection", "clipboard", "-o", "-t", "image/png"});
  EXPECT_NE(refused.exitCode, 0);
}

TEST(X11Clipboard, XclipTextReachesUs) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  // Nobody owns the clipboard yet: no text, no error.
  auto none = c->Get();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  uint32_t seq = c->Seq();
  ASSERT_TRUE(c->Set("ours").has_value());
  // Our own ownership is reported too, and may arrive late: each xclip below must be judged by
  // its own report, not by ours.
  ASSERT_TRUE(waitSeq(*c, seq));
  // Each xclip lives to the end, so that none of them leaving counts as a change meanwhile.
  std::vector<std::unique_ptr<Process>> owners;
  for (const std::string& text : {std::string("emoji 😀👍 ок"), bigText(262144)}) {
    owners.push_back(xclipOwns(x, *c, text));
    auto got = c->Get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == text) << "sizes " << got->size() << " " << text.size();
  }
  // Taking it back after xclip: our text again, and xclip sees it.
  ASSERT_TRUE(c->Set("de vuelta").has_value());
  auto r = x.Tool(kXclip, {"-selection", "clipboard", "-o"});
  EXPECT_EQ(r.out, "de vuelta");
}

TEST(X11Clipboard, LongTextIsCutAtACharacterBoundary) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  // 262143 ASCII bytes and then a two-byte character: it does not fit whole.
  std::string text(kMaxText - 1, 'a');
  text += "ñmore";
  auto p = xclipOwns(x, *c, text);
  auto got = c->Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxText - 1);
  EXPECT_EQ(*got, text.substr(0, kMaxText - 1));
}

// An owner written here, to show owners xclip cannot play: it answers one target with its bytes,
// whole or in INCR steps, or never answers at all.
struct OwnerScript {
  std::string Target = "UTF8_STRING";  // the one target answered; others are refused
  size_t Step = 0;                     // INCR steps of this many bytes; 0: one property
  bool Silent = false;                 // never answers
};

class ScriptedOwner {
 public:
  ScriptedOwner(const std::string& display, std::string bytes, OwnerScript script)
      : bytes_(std::move(bytes)), script_(std::move(script)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, 0, win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0,
                      XCB_CW_EVENT_MASK, &mask);
    clipboard_ = core::x11::InternAtom(c_, "CLIPBOARD");
    incr_ = core::x11::InternAtom(c_, "INCR");
    target_ = core::x11::InternAtom(c_, script_.Target);
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedOwner() {
    thread_.request_stop();
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  void answer(xcb_selection_request_event_t* req) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.time = req->time;
    n.property = XCB_ATOM_NONE;
    if (req->target == target_) {
      requestor_ = req->requestor;
      prop_ = req->property;
      off_ = 0;
      n.property = prop_;
      if (script_.Step == 0) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, prop_, target_, 8,
                            static_cast<uint32_t>(bytes_.size()), bytes_.data());
      } else {
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, requestor_, XCB_CW_EVENT_MASK, &mask);
        uint32_t size = static_cast<uint32_t>(bytes_.size());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, prop_, incr_, 32, 1, &size);
      }
    }
    xcb_send_event(c_, 0, req->requestor, 0, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (ev == nullptr) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST && !script_.Silent) {
        answer(reinterpret_cast<xcb_selection_request_event_t*>(ev));
      } else if (type == XCB_PROPERTY_NOTIFY && script_.Step > 0) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == requestor_ && p->atom == prop_ && p->state == XCB_PROPERTY_DELETE &&
            off_ <= bytes_.size()) {
          size_t n = std::min(script_.Step, bytes_.size() - off_);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, prop_, target_, 8,
                              static_cast<uint32_t>(n), bytes_.data() + off_);
          off_ += n == 0 ? 1 : n;  // past the end once the closing empty step is written
          xcb_flush(c_);
        }
      }
      free(ev);
    }
  }

  std::string bytes_;
  OwnerScript script_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0, requestor_ = 0;
  xcb_atom_t clipboard_ = 0, incr_ = 0, target_ = 0, prop_ = 0;
  size_t off_ = 0;
  std::jthread thread_;
};

TEST(X11Clipboard, OwnersWrittenByOthers) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  std::string big = bigText(54321);
  std::string tooBig(kMaxRead + 5000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    OwnerScript script;
    std::string want;
  } cases[] = {
      {"empty INCR", "", {.Step = 1000}, ""},
      {"INCR, one short step", bigText(999), {.Step = 1000}, bigText(999)},
      {"INCR, exact steps", bigText(2000), {.Step = 1000}, bigText(2000)},
      {"INCR, many steps", big, {.Step = 1000}, big},
      {"INCR beyond what is kept", tooBig, {.Step = 60000}, std::string(kMaxText, 'b')},
      {"one property beyond what is kept", tooBig, {}, std::string(kMaxText, 'b')},
      {"Latin-1 only", "a\xF1o", {.Target = "STRING"}, "año"},
      {"invalid UTF-8 replaced", "ok\xFF\xC3", {}, "ok\uFFFD\uFFFD"},
      {"text up to a NUL", std::string("antes\0después", 14), {}, "antes"},
      {"no text target at all", "x", {.Target = "image/png"}, ""},
  };
  for (const auto& k : cases) {
    ScriptedOwner owner(x.Display(), k.bytes, k.script);
    auto got = c->Get();
    ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().Message();
    EXPECT_TRUE(*got == k.want) << k.name << ": got " << got->size() << " bytes";
  }
  // An owner that never answers: an error within the bound, and the clipboard still works.
  {
    ScriptedOwner owner(x.Display(), "x", {.Silent = true});
    auto got = c->Get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "clipboard: el dueño del portapapeles no respondió");
  }
  ASSERT_TRUE(c->Set("sigue").has_value());
  EXPECT_EQ(*c->Get(), "sigue");
}

TEST(X11Clipboard, DisplayGoneGivesErrorsNotAnExit) {
  Xvfb x(64, 64);
  auto c = open(x);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("antes").has_value());
  x.Kill();
  // The first call may still meet a connection that has not noticed; the next ones fail.
  c->Get();
  auto get = c->Get();
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(core::Is(get.error(), core::x11::ErrDisplayGone)) << get.error().Message();
  auto set = c->Set("después");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(core::Is(set.error(), core::x11::ErrDisplayGone)) << set.error().Message();
}

TEST(X11Clipboard, MissingDisplayIsAClearError) {
  auto c = X11Clipboard::Open(":9997");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find(":9997"), std::string::npos) << c.error().Message();
}

}  // namespace
}  // namespace qd::clipboard::x11

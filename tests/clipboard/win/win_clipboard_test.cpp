// The Windows clipboard through the real Win32 calls: texts in and out (characters beyond the
// basic plane, the empty text), the limits and oddities of texts other programs leave there,
// the change counter, a clipboard held by someone else, and calls from two threads at once.
#include "clipboard/win/win_clipboard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "clipboard/system.h"
#include "core/event.h"

namespace qd::clipboard::win {
namespace {

using namespace std::chrono_literals;

// Puts raw bytes under a format, as another program would; returns whether it worked.
bool putRaw(UINT format, const void* data, size_t bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (h == nullptr) return false;
  std::memcpy(GlobalLock(h), data, bytes);
  GlobalUnlock(h);
  HWND w = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           nullptr);
  bool ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    ok = OpenClipboard(w);
    if (!ok) Sleep(10);
  }
  if (ok) {
    EmptyClipboard();
    ok = SetClipboardData(format, h) != nullptr;
    CloseClipboard();
  }
  if (!ok) GlobalFree(h);
  if (w) DestroyWindow(w);
  return ok;
}

bool putUnits(const std::u16string& units) {
  return putRaw(CF_UNICODETEXT, units.data(), units.size() * 2);
}

std::string get(WinClipboard& c) {
  auto r = c.Get();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : "<error>";
}

TEST(WinClipboard, TextsRoundTripAndTheCounterMoves) {
  auto sys = NewSystemClipboard();
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ((*sys)->Name(), "win32");
  ASSERT_NE(AsSequencer(**sys), nullptr);

  WinClipboard c;
  const std::string texts[] = {
      "hola",
      "😀 𝄞 ñ € «●» ┌─┐",  // two characters beyond the basic plane: surrogate pairs
      "línea 1\r\nlínea 2\n",
      std::string(100000, 'x') + "😀",
      "",  // stored as one 0 unit
  };
  for (const std::string& t : texts) {
    uint32_t before = c.Seq();
    ASSERT_TRUE(c.Set(t).has_value()) << t.size();
    EXPECT_GT(c.Seq(), before) << "the counter stays at " << before;
    EXPECT_TRUE(get(c) == t) << "text of " << t.size() << " bytes came back different";
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  }
  // Seq does not open the clipboard: it answers while another thread holds it open.
  ASSERT_TRUE(OpenClipboard(nullptr));
  uint32_t held = 0;
  std::thread([&] { held = c.Seq(); }).join();
  CloseClipboard();
  EXPECT_EQ(held, c.Seq());
}

TEST(WinClipboard, DecodingAMemoryObject) {
  struct Case {
    const char* what;
    std::u16string units;
    size_t extraBytes;  // bytes of the object beyond the units (an odd size)
    std::string want;
  };
  std::u16string big(300000, u'b');
  big[kMaxUnits - 1] = u'E';
  std::u16string split(kMaxUnits - 1, u'c');
  split += u"\U0001F600";
  const Case cases[] = {
      {"0 unit inside", std::u16string(u"antes\0después", 14), 0, "antes"},
      {"no 0 unit at the end", u"sin fin", 0, "sin fin"},
      {"odd size", u"ok", 1, "ok"},
      {"only a 0 unit", std::u16string(1, u'\0'), 0, ""},
      {"one byte", u"", 1, ""},
      {"pair", u"\U0001F600\U0001D11E", 0, "😀𝄞"},
      {"unpaired high surrogate", std::u16string{u'a', 0xD800, u'b', 0}, 0, "a\uFFFDb"},
      {"unpaired low surrogate at the end", std::u16string{u'a', 0xDC00}, 0, "a\uFFFD"},
      {"pair split by the limit", split, 0, std::string(kMaxUnits - 1, 'c') + "\uFFFD"},
      {"300000 units", big, 0, std::string(kMaxUnits - 1, 'b') + "E"},
  };
  for (const Case& k : cases) {
    std::vector<char> mem(k.units.size() * 2 + k.extraBytes, 'Z');
    std::memcpy(mem.data(), k.units.data(), k.units.size() * 2);
    std::string got = DecodeText(mem.data(), mem.size());
    EXPECT_EQ(got.size(), k.want.size()) << k.what;
    EXPECT_TRUE(got == k.want) << k.what;
  }
}

TEST(WinClipboard, TextsLeftByOtherPrograms) {
  WinClipboard c;
  std::u16string big(300000, u'b');
  big[kMaxUnits - 1] = u'E';
  big.push_back(0);
  ASSERT_TRUE(putUnits(big));
  EXPECT_TRUE(get(c) == std::string(kMaxUnits - 1, 'b') + "E");
  ASSERT_TRUE(putUnits(std::u16string(u"antes\0después\0", 15)));
  EXPECT_EQ(get(c), "antes");
  ASSERT_TRUE(putUnits(std::u16string{u'a', 0xD800, u'b', 0}));
  EXPECT_EQ(get(c), "a\uFFFDb");
}

TEST(WinClipboard, NoTextIsTheEmptyTextWithoutError) {
  WinClipboard c;
  // A clipboard holding only a picture: a 1×1 DIB.
  BITMAPINFOHEADER dib{};
  dib.biSize = sizeof dib;
  dib.biWidth = 1;
  dib.biHeight = 1;
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  dib.biCompression = BI_RGB;
  unsigned char bytes[sizeof dib + 4] = {};
  std::memcpy(bytes, &dib, sizeof dib);
  ASSERT_TRUE(putRaw(CF_DIB, bytes, sizeof bytes));
  EXPECT_EQ(get(c), "");
  // An empty clipboard.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(get(c), "");
}

TEST(WinClipboard, ClipboardHeldByAnotherProgramFailsAfterTheRetries) {
  WinClipboard c;
  ASSERT_TRUE(c.Set("antes").has_value());
  core::Event opened, release;
  // The holder opens it for a window of its own, as another program does (Wine lets two threads
  // that both open without a window share it).
  std::thread holder([&] {
    HWND w = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
    bool ok = OpenClipboard(w);
    opened.Fire();
    release.WaitFor(30s);
    if (ok) CloseClipboard();
    if (w) DestroyWindow(w);
  });
  ASSERT_TRUE(opened.WaitFor(30s));
  auto g = c.Get();
  auto s = c.Set("después");
  release.Fire();
  holder.join();
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "clipboard: el portapapeles está ocupado por otra aplicación");
  EXPECT_TRUE(core::Is(g.error(), ErrBusy));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::Is(s.error(), ErrBusy));
  // Once it is free again, nothing was lost or changed.
  EXPECT_EQ(get(c), "antes");
}

TEST(WinClipboard, GetAndSetFromTwoThreadsAtOnce) {
  WinClipboard c;
  ASSERT_TRUE(c.Set("uno").has_value());
  std::atomic<int> failures{0};
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      if (!c.Set(i % 2 ? "uno" : "dos").has_value()) ++failures;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto r = c.Get();
    if (!r) {
      ++failures;
    } else if (*r != "uno" && *r != "dos" && !r->empty()) {
      // Empty is possible: between the writer's EmptyClipboard and SetClipboardData.
      bad = true;
    }
  }
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(bad.load()) << "a read saw a text that was never written";
}

}  // namespace
}  // namespace qd::clipboard::win

namespace qd::clipboard::win {
namespace {

TEST(WinClipboardBound, AReadThatHangsIsLeftBehindAndTheCallerGoesOn) {
  // GetClipboardData waits without limit while the owner renders on demand; here a read that
  // waits until the test lets it go.
  core::Event release;
  std::atomic<int> reads{0};
  auto hanging = [&]() -> core::Result<std::string> {
    ++reads;
    release.Wait();
    return std::string("tarde");
  };
  auto start = std::chrono::steady_clock::now();
  auto r = BoundedRead(hanging, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNoAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // While it hangs, no second task is started.
  auto again = BoundedRead(
      [&]() -> core::Result<std::string> {
        ++reads;
        return std::string("otro");
      },
      1h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrNoAnswer);
  EXPECT_EQ(reads.load(), 1);
  // Once it ends, reads work again.
  release.Fire();
  core::Result<std::string> ok = core::Fail(ErrNoAnswer);
  for (int i = 0; i < 500 && !ok; ++i) {
    ok = BoundedRead([]() -> core::Result<std::string> { return std::string("sí"); }, 10s);
    if (!ok) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "sí");
  auto failing =
      BoundedRead([]() -> core::Result<std::string> { return core::Fail(ErrRead); }, 10s);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), ErrRead);
}

// A program that offers its text to be rendered on demand and then stops answering messages.
class HungOwner {
 public:
  HungOwner() {
    task_ = std::jthread([this] {
      HWND w = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
      bool ok = false;
      for (int i = 0; i < 100 && w && !ok; ++i) {
        ok = OpenClipboard(w);
        if (!ok) Sleep(10);
      }
      if (ok) {
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, nullptr);  // rendered when asked (WM_RENDERFORMAT)
        CloseClipboard();
      }
      offered_.Fire();
      wake_.Wait();  // busy: no messages are handled meanwhile
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      if (w) DestroyWindow(w);
    });
    offered_.Wait();
  }
  ~HungOwner() { wake_.Fire(); }

 private:
  core::Event offered_, wake_;
  std::jthread task_;
};

TEST(WinClipboardBound, AHungOwnerDoesNotHoldTheReader) {
  // The owner answers again only after Get has returned: a read without a bound would wait for
  // it for good (the test program's time limit ends it).
  WinClipboard c;
  core::Result<std::string> r = std::string();
  {
    HungOwner owner;
    r = c.Get();
  }
  if (!r) {
    EXPECT_EQ(r.error(), ErrNoAnswer);
  }
  // Once the owner answers again (here: it ends), the clipboard can be read.
  core::Result<std::string> later = core::Fail(ErrNoAnswer);
  for (int i = 0; i < 500 && !later; ++i) {
    later = c.Get();
    if (!later) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(later) << later.error().Message();
}

}  // namespace
}  // namespace qd::clipboard::win

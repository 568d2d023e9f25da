// The GDI capturer on the real desktop (under Wine in CI): what a Win32 window drew comes back
// pixel-exact, the monitor operations agree with the system's metrics, and a long run of switches
// and captures from other threads holds no more contexts or objects than one surface.
#include "capture/win/gdi_capturer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "capture/screen.h"

namespace qd::capture::win {
namespace {

using namespace std::chrono_literals;

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kOdd = RGB(0x12, 0x34, 0x56);

// Paints its left half red and its right half 0x123456.
LRESULT CALLBACK paintProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT r;
    GetClientRect(w, &r);
    RECT left = r, right = r;
    left.right = right.left = r.right / 2;
    HBRUSH red = CreateSolidBrush(kRed), odd = CreateSolidBrush(kOdd);
    FillRect(dc, &left, red);
    FillRect(dc, &right, odd);
    DeleteObject(red);
    DeleteObject(odd);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

class ColourWindow {
 public:
  // A borderless window at desktop (x, y), w × h, on top.
  ColourWindow(int x, int y, int w, int h) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qdColourWindow";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, L"qdColourWindow", L"", WS_POPUP | WS_VISIBLE, x, y, w,
                            h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(hwnd_);
  }
  ~ColourWindow() { DestroyWindow(hwnd_); }
  bool Ready() const { return hwnd_ != nullptr; }

 private:
  HWND hwnd_ = nullptr;
};

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

using Px = std::array<int, 4>;
Px pixel(const RGBA& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Captures (pumping this thread's messages) until check holds for the picture or 20 s pass.
const RGBA* captureUntil(GDI& g, const std::function<bool(const RGBA&)>& check) {
  auto end = std::chrono::steady_clock::now() + 20s;
  const RGBA* img = nullptr;
  do {
    pump();
    auto r = g.Capture();
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    img = *r;
    if (check(*img)) return img;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < end);
  return img;
}

std::unique_ptr<GDI> open() {
  auto api = SystemGdi();
  EXPECT_TRUE(api.has_value());
  if (!api) return nullptr;
  auto g = GDI::Open(**api);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
  return g ? std::move(*g) : nullptr;
}

TEST(GdiCapture, WhatAWindowDrewComesBackPixelExact) {
  auto g = open();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name(), "gdi");
  int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  Point o = g->Origin();
  // The window in the captured area, 200,150 from its top-left.
  const int wx = vx + o.X + 200, wy = vy + o.Y + 150;
  ColourWindow w(wx, wy, 60, 40);
  ASSERT_TRUE(w.Ready());
  const Px red{255, 0, 0, 255}, odd{0x12, 0x34, 0x56, 255};
  const RGBA* img = captureUntil(
      *g, [&](const RGBA& i) { return pixel(i, 200, 150) == red && pixel(i, 259, 189) == odd; });
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 200, 150), red);
  EXPECT_EQ(pixel(*img, 229, 189), red);
  EXPECT_EQ(pixel(*img, 230, 150), odd);
  EXPECT_EQ(pixel(*img, 259, 189), odd);
  for (int y = 0; y < img->H(); ++y) {
    for (int x = 0; x < img->W(); ++x) {
      if (img->At(x, y)[3] != 255) FAIL() << "alpha at " << x << "," << y;
    }
  }
  // The same image object is handed out again, with the latest pixels.
  auto again = g->Capture();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, img);
}

TEST(GdiCapture, MonitorOperationsAgreeWithTheSystem) {
  auto g = open();
  ASSERT_TRUE(g);
  auto ms = g->Monitors();
  ASSERT_EQ(static_cast<int>(ms.size()), GetSystemMetrics(SM_CMONITORS));
  int primary = -1;
  for (const auto& m : ms) {
    EXPECT_EQ(m.Name, "Monitor " + std::to_string(m.Index + 1));
    EXPECT_GE(m.X, 0);
    EXPECT_GE(m.Y, 0);
    if (m.Primary && primary < 0) primary = m.Index;
  }
  ASSERT_GE(primary, 0);
  EXPECT_EQ(g->Selected(), primary);
  // The primary's top-left is desktop (0, 0).
  EXPECT_EQ(g->Origin(),
            (Point{-GetSystemMetrics(SM_XVIRTUALSCREEN), -GetSystemMetrics(SM_YVIRTUALSCREEN)}));
  auto img = g->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->W(), ms[primary].W);
  EXPECT_EQ((*img)->H(), ms[primary].H);

  ASSERT_TRUE(g->SelectMonitor(-1));
  EXPECT_EQ(g->Origin(), (Point{0, 0}));
  img = g->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->W(), GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ((*img)->H(), GetSystemMetrics(SM_CYVIRTUALSCREEN));

  auto st = g->SelectMonitor(static_cast<int>(ms.size()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "capture: monitor " + std::to_string(ms.size()) + " inexistente");
  EXPECT_EQ(g->Selected(), -1);
  EXPECT_TRUE(g->Close());
  // A capture after Close fails instead of touching freed memory.
  EXPECT_FALSE(g->Capture());
}

// The system's calls with a count of what the capturer holds: screen contexts (and the thread
// that got each), memory contexts and DIB sections; a screen context released on another thread
// than GetDC's, and every release the system refused.
struct Held {
  const GdiApi* sys = nullptr;
  std::mutex mu;
  std::map<HDC, std::thread::id> screen;
  int memDCs = 0, dibs = 0, otherThread = 0, refused = 0;
};
Held* held = nullptr;

HDC WINAPI hGetDC(HWND w) {
  HDC h = held->sys->GetDC(w);
  std::lock_guard lock(held->mu);
  if (h != nullptr) held->screen[h] = std::this_thread::get_id();
  return h;
}
int WINAPI hReleaseDC(HWND w, HDC h) {
  {
    std::lock_guard lock(held->mu);
    auto it = held->screen.find(h);
    if (it == held->screen.end() || it->second != std::this_thread::get_id()) {
      ++held->otherThread;
    } else {
      held->screen.erase(it);
    }
  }
  int r = held->sys->ReleaseDC(w, h);
  std::lock_guard lock(held->mu);
  if (r == 0) ++held->refused;
  return r;
}
// Counts a handle the system made, or one it freed (a refusal is counted apart).
template <class H>
H made(H h, int Held::*count) {
  std::lock_guard lock(held->mu);
  if (h != nullptr) ++(held->*count);
  return h;
}
BOOL freed(BOOL r, int Held::*count) {
  std::lock_guard lock(held->mu);
  r != 0 ? --(held->*count) : ++held->refused;
  return r;
}
HDC WINAPI hCompatibleDC(HDC dc) { return made(held->sys->CreateCompatibleDC(dc), &Held::memDCs); }
BOOL WINAPI hDeleteDC(HDC dc) { return freed(held->sys->DeleteDC(dc), &Held::memDCs); }
HBITMAP WINAPI hDIB(HDC dc, const BITMAPINFO* bi, UINT u, void** bits, HANDLE s, DWORD o) {
  return made(held->sys->CreateDIBSection(dc, bi, u, bits, s, o), &Held::dibs);
}
BOOL WINAPI hDeleteObject(HGDIOBJ obj) { return freed(held->sys->DeleteObject(obj), &Held::dibs); }

// The GDI objects of this process as the system counts them; 0 where it does not (Wine).
DWORD gdiObjects() { return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS); }

TEST(GdiCapture, SwitchingFromOtherTasksForALongTimeHoldsNoMoreObjects) {
  auto sys = SystemGdi();
  ASSERT_TRUE(sys);
  Held h;
  h.sys = *sys;
  held = &h;
  GdiApi api = **sys;
  api.GetDC = hGetDC;
  api.ReleaseDC = hReleaseDC;
  api.CreateCompatibleDC = hCompatibleDC;
  api.DeleteDC = hDeleteDC;
  api.CreateDIBSection = hDIB;
  api.DeleteObject = hDeleteObject;
  const DWORD atStart = gdiObjects();
  auto g = GDI::Open(api);
  ASSERT_TRUE(g) << g.error().Message();
  const int monitors = GetSystemMetrics(SM_CMONITORS);
  ASSERT_TRUE((*g)->Capture());
  const DWORD before = gdiObjects();
  // Switches from the session's dispatch task, captures from the sender's: other threads than
  // the one that opened the capturer, and a new one each time.
  for (int round = 0; round < 60; ++round) {
    const int index = round % (monitors + 1) - 1;
    std::thread([&] { EXPECT_TRUE((*g)->SelectMonitor(index)); }).join();
    std::thread([&] { EXPECT_TRUE((*g)->Capture()); }).join();
    std::lock_guard lock(h.mu);
    ASSERT_EQ(h.screen.size(), 1u) << "round " << round;
    ASSERT_EQ(h.memDCs, 1) << "round " << round;
    ASSERT_EQ(h.dibs, 1) << "round " << round;
  }
  if (before != 0) {
    EXPECT_EQ(gdiObjects(), before);
  }
  ASSERT_TRUE((*g)->Close());
  EXPECT_TRUE(h.screen.empty());
  EXPECT_EQ(h.memDCs, 0);
  EXPECT_EQ(h.dibs, 0);
  EXPECT_EQ(h.otherThread, 0);
  EXPECT_EQ(h.refused, 0);
  if (atStart != 0) {
    EXPECT_EQ(gdiObjects(), atStart);
  }
  g->reset();
  held = nullptr;
}

TEST(GdiCapture, FactoryOpensTheGdiCapturer) {
  auto c = NewScreenCapturer();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Name(), "gdi");
  ASSERT_NE(AsMultiMonitor(c->get()), nullptr);
  EXPECT_TRUE((*c)->Capture());
}

}  // namespace
}  // namespace qd::capture::win

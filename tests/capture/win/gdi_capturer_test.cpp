// The GDI capturer on the real desktop (under Wine in CI): what a Win32 window drew comes back
// pixel-exact, and the monitor operations agree with the system's metrics.
#include "capture/win/gdi_capturer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>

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

TEST(GdiCapture, FactoryOpensTheGdiCapturer) {
  auto c = NewScreenCapturer();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Name(), "gdi");
  ASSERT_NE(AsMultiMonitor(c->get()), nullptr);
  EXPECT_TRUE((*c)->Capture());
}

}  // namespace
}  // namespace qd::capture::win

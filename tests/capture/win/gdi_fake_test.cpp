// The GDI capturer's state handling on a table of system calls that a test controls: monitor
// choice at opening, the area and pixels read, set-ups that fail part-way, BitBlt failures,
// virtual-desktop changes picked up at the next capture, screen contexts given back on the thread
// that got them, and handles the system refuses to free.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "capture/win/gdi_capturer.h"

namespace qd::capture {
void PrintTo(const MonitorInfo& m, std::ostream* os) {
  *os << m.Index << " " << m.Name << " " << m.X << "," << m.Y << " " << m.W << "x" << m.H
      << (m.Primary ? " primary" : "");
}
}  // namespace qd::capture

namespace qd::capture::win {
namespace {

enum class Step { None, GetDC, CompatibleDC, DIBSection, DIBNoBits };
// Which freeing call answers failure.
enum class Free { None, ReleaseDC, DeleteDC, DeleteObject };

struct FakeMonitor {
  RECT r;
  bool primary;
  bool unreadable = false;  // GetMonitorInfoW fails for it
};

// The screen and the failures the fake calls show; counters of what the capturer did.
struct Fake {
  std::vector<FakeMonitor> monitors;
  int vx = 0, vy = 0, vw = 0, vh = 0;
  Step fail = Step::None;
  Free failFree = Free::None;
  bool failBlt = false;
  std::map<HDC, std::thread::id> screenDCs;  // live screen contexts and the thread that got each
  int getDCs = 0, releaseDCs = 0, memDCs = 0, deleteDCs = 0, dibs = 0, deleteObjects = 0;
  int blts = 0, flushes = 0;
  int bltX = 0, bltY = 0, bltW = 0, bltH = 0;
  DWORD bltROP = 0;
  std::map<HBITMAP, std::vector<uint8_t>> mem;  // pixel memory of each live DIB section
  std::map<HBITMAP, int> width;
  HBITMAP selected = nullptr;  // the DIB in the memory context
  uintptr_t next = 0x100;
};
Fake* fk = nullptr;

// The screen's colour at desktop (x, y): a pattern that differs at every position.
uint32_t screenRGB(int x, int y) {
  return (uint32_t(x & 0xFF) << 16) | (uint32_t(y & 0xFF) << 8) | uint32_t((x + y) & 0xFF);
}

HDC WINAPI fGetDC(HWND) {
  if (fk->fail == Step::GetDC) return nullptr;
  ++fk->getDCs;
  auto h = reinterpret_cast<HDC>(fk->next++);
  fk->screenDCs[h] = std::this_thread::get_id();
  return h;
}
int WINAPI fReleaseDC(HWND, HDC h) {
  ++fk->releaseDCs;
  auto it = fk->screenDCs.find(h);
  if (it == fk->screenDCs.end()) {
    ADD_FAILURE() << "ReleaseDC of a context GetDC did not give";
    return 0;
  }
  // The system refuses a release from another thread, and the context stays taken.
  EXPECT_EQ(it->second, std::this_thread::get_id()) << "ReleaseDC on another thread than GetDC";
  if (it->second != std::this_thread::get_id() || fk->failFree == Free::ReleaseDC) return 0;
  fk->screenDCs.erase(it);
  return 1;
}
int WINAPI fMetric(int i) {
  switch (i) {
    case SM_XVIRTUALSCREEN:
      return fk->vx;
    case SM_YVIRTUALSCREEN:
      return fk->vy;
    case SM_CXVIRTUALSCREEN:
      return fk->vw;
    case SM_CYVIRTUALSCREEN:
      return fk->vh;
  }
  return 0;
}
BOOL WINAPI fEnum(HDC, LPCRECT, MONITORENUMPROC proc, LPARAM data) {
  for (size_t i = 0; i < fk->monitors.size(); ++i) {
    if (!proc(reinterpret_cast<HMONITOR>(i + 1), nullptr, nullptr, data)) break;
  }
  return TRUE;
}
BOOL WINAPI fMonitorInfo(HMONITOR h, LPMONITORINFO mi) {
  const FakeMonitor& m = fk->monitors.at(reinterpret_cast<uintptr_t>(h) - 1);
  if (m.unreadable || mi->cbSize != 40) return FALSE;
  mi->rcMonitor = m.r;
  mi->rcWork = m.r;
  mi->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}
HDC WINAPI fCompatibleDC(HDC) {
  if (fk->fail == Step::CompatibleDC) return nullptr;
  ++fk->memDCs;
  return reinterpret_cast<HDC>(fk->next++);
}
HBITMAP WINAPI fDIB(HDC, const BITMAPINFO* bi, UINT, void** bits, HANDLE, DWORD) {
  if (fk->fail == Step::DIBSection) return nullptr;
  ++fk->dibs;
  auto h = reinterpret_cast<HBITMAP>(fk->next++);
  if (fk->fail == Step::DIBNoBits) {
    *bits = nullptr;
    fk->mem[h];
    return h;
  }
  EXPECT_EQ(bi->bmiHeader.biBitCount, 32);
  EXPECT_LT(bi->bmiHeader.biHeight, 0);  // rows from the top
  auto& m = fk->mem[h];
  m.assign(size_t(bi->bmiHeader.biWidth) * size_t(-bi->bmiHeader.biHeight) * 4, 0);
  fk->width[h] = bi->bmiHeader.biWidth;
  *bits = m.data();
  return h;
}
HGDIOBJ WINAPI fSelect(HDC, HGDIOBJ o) {
  HGDIOBJ old = fk->selected != nullptr ? fk->selected : reinterpret_cast<HGDIOBJ>(0x1);
  auto b = reinterpret_cast<HBITMAP>(o);
  fk->selected = fk->mem.count(b) ? b : nullptr;
  return old;
}
BOOL WINAPI fBlt(HDC, int, int, int w, int h, HDC, int sx, int sy, DWORD rop) {
  ++fk->blts;
  fk->bltX = sx, fk->bltY = sy, fk->bltW = w, fk->bltH = h, fk->bltROP = rop;
  if (fk->failBlt) return FALSE;
  auto& m = fk->mem.at(fk->selected);
  EXPECT_EQ(m.size(), size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t c = screenRGB(sx + x, sy + y);
      uint8_t* p = &m[(size_t(y) * w + x) * 4];
      p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = c >> 16, p[3] = 0x77;  // B, G, R, ignored
    }
  }
  return TRUE;
}
BOOL WINAPI fDeleteDC(HDC) {
  ++fk->deleteDCs;
  return fk->failFree == Free::DeleteDC ? FALSE : TRUE;
}
BOOL WINAPI fDeleteObject(HGDIOBJ o) {
  ++fk->deleteObjects;
  if (fk->failFree == Free::DeleteObject) return FALSE;
  auto b = reinterpret_cast<HBITMAP>(o);
  EXPECT_NE(b, fk->selected) << "a DIB section deleted while selected";
  fk->mem.erase(b);
  return TRUE;
}
BOOL WINAPI fFlush() { return ++fk->flushes, TRUE; }
DWORD WINAPI fLastError() { return ERROR_ACCESS_DENIED; }

const GdiApi kFakeApi{fGetDC,        fReleaseDC, fMetric,   fEnum, fMonitorInfo,
                      fCompatibleDC, fDIB,       fSelect,   fBlt,  fDeleteDC,
                      fDeleteObject, fFlush,     fLastError};

class GdiFake : public ::testing::Test {
 protected:
  void SetUp() override { fk = &f; }
  void TearDown() override {
    // Every handle obtained was given back.
    EXPECT_EQ(f.getDCs, f.releaseDCs);
    EXPECT_EQ(f.memDCs, f.deleteDCs);
    EXPECT_EQ(f.dibs, f.deleteObjects);
    if (f.failFree == Free::None) {
      EXPECT_TRUE(f.screenDCs.empty());
    }
    fk = nullptr;
  }
  // A 1280×1024 monitor left of a 1920×1080 primary.
  void twoMonitors() {
    f.monitors = {{{-1280, 0, 0, 1024}, false}, {{0, 0, 1920, 1080}, true}};
    f.vx = -1280, f.vy = 0, f.vw = 3200, f.vh = 1080;
  }
  std::unique_ptr<GDI> open() {
    auto g = GDI::Open(kFakeApi);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
    return g ? std::move(*g) : nullptr;
  }
  Fake f;
};

TEST_F(GdiFake, OpeningChoosesPrimaryElseFirstElseWholeDesktop) {
  twoMonitors();
  {
    auto g = open();
    ASSERT_TRUE(g);
    std::vector<MonitorInfo> want{{0, "Monitor 1", 0, 0, 1280, 1024, false},
                                  {1, "Monitor 2", 1280, 0, 1920, 1080, true}};
    EXPECT_EQ(g->Monitors(), want);
    EXPECT_EQ(g->Selected(), 1);
    EXPECT_EQ(g->Origin(), (Point{1280, 0}));
  }
  f.monitors[1].primary = false;
  {
    auto g = open();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Selected(), 0);
    EXPECT_EQ(g->Origin(), (Point{0, 0}));
  }
  // A monitor that cannot be read is left out; the indices stay contiguous.
  f.monitors.insert(f.monitors.begin(), {{5000, 0, 5100, 100}, true, true});
  {
    auto g = open();
    ASSERT_TRUE(g);
    ASSERT_EQ(g->Monitors().size(), 2u);
    EXPECT_EQ(g->Monitors()[1].Name, "Monitor 2");
    EXPECT_EQ(g->Selected(), 0);
  }
  f.monitors.clear();
  {
    auto g = open();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->Monitors().empty());
    EXPECT_EQ(g->Selected(), -1);
    auto img = g->Capture();
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ((*img)->W(), 3200);
    EXPECT_EQ((*img)->H(), 1080);
    EXPECT_EQ(f.bltX, -1280);
  }
}

TEST_F(GdiFake, CaptureReadsTheSelectedAreaIntoOneReusedImage) {
  twoMonitors();
  auto g = open();
  ASSERT_TRUE(g);
  auto a = g->Capture();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(f.bltROP, 0x40CC0020u);
  EXPECT_EQ(f.flushes, 1);
  const RGBA& img = **a;
  ASSERT_EQ(img.W(), 1920);
  ASSERT_EQ(img.H(), 1080);
  for (auto [x, y] : {std::pair{0, 0}, {1919, 1079}, {700, 3}, {5, 900}}) {
    uint32_t c = screenRGB(x, y);
    const uint8_t* p = img.At(x, y);
    EXPECT_EQ(p[0], c >> 16) << x << "," << y;
    EXPECT_EQ(p[1], (c >> 8) & 0xFF);
    EXPECT_EQ(p[2], c & 0xFF);
    EXPECT_EQ(p[3], 255);
  }
  ASSERT_TRUE(g->SelectMonitor(0));
  EXPECT_EQ(g->Origin(), (Point{0, 0}));
  auto b = g->Capture();
  ASSERT_TRUE(b);
  EXPECT_EQ(f.bltX, -1280);  // desktop coordinates of the left monitor
  EXPECT_EQ((*b)->W(), 1280);
  EXPECT_EQ((*b)->At(0, 0)[0], screenRGB(-1280, 0) >> 16);
  auto c = g->Capture();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *b);  // the same image object, refilled
  EXPECT_EQ(f.dibs, 2);
}

TEST_F(GdiFake, SelectMonitorBoundsAndSameIndex) {
  twoMonitors();
  auto g = open();
  ASSERT_TRUE(g);
  for (int bad : {-2, 2, 99}) {
    auto st = g->SelectMonitor(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "capture: monitor " + std::to_string(bad) + " inexistente");
  }
  EXPECT_EQ(g->Selected(), 1);
  EXPECT_TRUE(g->SelectMonitor(1));
  EXPECT_EQ(f.dibs, 1);  // the surface was not made again
  ASSERT_TRUE(g->SelectMonitor(-1));
  EXPECT_EQ(g->Origin(), (Point{0, 0}));
  auto img = g->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->W(), 3200);
}

TEST_F(GdiFake, SetUpFailingPartWayLeavesCapturesFailingWithoutReadingPixels) {
  struct Case {
    Step step;
    const char* text;
  } cases[] = {
      {Step::GetDC, "capture: GetDC falló (¿escritorio bloqueado o sesión de servicio?)"},
      {Step::CompatibleDC, "capture: CreateCompatibleDC falló"},
      {Step::DIBSection, "capture: CreateDIBSection falló"},
      {Step::DIBNoBits, "capture: CreateDIBSection falló"},
  };
  twoMonitors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    f.fail = Step::None;
    auto g = open();
    ASSERT_TRUE(g);
    f.fail = c.step;
    auto st = g->SelectMonitor(0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(g->Selected(), 0);
    EXPECT_EQ(g->Origin(), (Point{0, 0}));
    int blts = f.blts;
    // The desktop did not change, so the capture neither sets up again nor reads.
    f.fail = Step::None;
    EXPECT_FALSE(g->Capture());
    EXPECT_FALSE(g->Capture());
    EXPECT_EQ(f.blts, blts);
    // Opening fails as a whole on the same step.
    f.fail = c.step;
    auto o = GDI::Open(kFakeApi);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.text);
  }
  f.fail = Step::None;
  f.vw = 0;
  f.monitors.clear();
  auto o = GDI::Open(kFakeApi);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "capture: no se pudo obtener el tamaño de la pantalla");
}

TEST_F(GdiFake, BitBltFailureKeepsTheSurfaceForTheNextCapture) {
  twoMonitors();
  auto g = open();
  ASSERT_TRUE(g);
  f.failBlt = true;
  auto r = g->Capture();
  ASSERT_FALSE(r);
  const std::string prefix = "capture: BitBlt falló: ";
  EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), prefix.size());
  f.failBlt = false;
  EXPECT_TRUE(g->Capture());
  EXPECT_EQ(f.dibs, 1);
  EXPECT_EQ(f.getDCs, 1);
}

TEST_F(GdiFake, VirtualDesktopChangesArePickedUpAtTheNextCapture) {
  twoMonitors();
  auto g = open();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Selected(), 1);
  // A layout change that keeps the virtual desktop's rectangle goes unnoticed.
  f.monitors[0].r = {-1280, 0, 0, 900};
  ASSERT_TRUE(g->Capture());
  EXPECT_EQ(g->Monitors()[0].H, 1024);
  // The left monitor is unplugged: the primary alone is the desktop, and the selected index 1 no
  // longer exists, so this very capture shows the primary (now index 0).
  f.monitors.erase(f.monitors.begin());
  f.vx = 0, f.vw = 1920;
  auto img = g->Capture();
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(g->Selected(), 0);
  EXPECT_EQ(g->Monitors(), (std::vector<MonitorInfo>{{0, "Monitor 1", 0, 0, 1920, 1080, true}}));
  EXPECT_EQ((*img)->W(), 1920);
  // A resolution change of the whole desktop gives a picture of the new size.
  ASSERT_TRUE(g->SelectMonitor(-1));
  f.monitors[0].r = {0, 0, 1600, 900};
  f.vw = 1600, f.vh = 900;
  img = g->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->W(), 1600);
  EXPECT_EQ((*img)->H(), 900);
  // With no primary left after a change, an index that is gone becomes the whole desktop.
  ASSERT_TRUE(g->SelectMonitor(0));
  f.monitors = {{{0, 0, 800, 600}, false}};
  f.vw = 800, f.vh = 600;
  ASSERT_TRUE(g->Capture());
  EXPECT_EQ(g->Selected(), 0);  // index 0 still exists
  f.monitors.clear();
  f.vw = 640, f.vh = 480;
  img = g->Capture();
  ASSERT_TRUE(img);
  EXPECT_EQ(g->Selected(), -1);
  EXPECT_EQ((*img)->W(), 640);
}

TEST_F(GdiFake, ScreenContextsGoBackOnTheThreadThatGotThem) {
  twoMonitors();
  auto g = open();
  ASSERT_TRUE(g);
  // Switches come from the session's dispatch task and captures from the sender's, each a thread
  // other than the one that opened the capturer.
  for (int round = 0; round < 10; ++round) {
    std::thread([&] { EXPECT_TRUE(g->SelectMonitor(round % 3 - 1)); }).join();
    std::thread([&] { EXPECT_TRUE(g->Capture()); }).join();
  }
  // A change of the desktop, set up again from a capture on yet another thread.
  f.vw = 3000;
  std::thread([&] { EXPECT_TRUE(g->Capture()); }).join();
  EXPECT_EQ(f.screenDCs.size(), 1u);
  EXPECT_TRUE(g->Close());
  EXPECT_TRUE(f.screenDCs.empty());
  // Close is final.
  EXPECT_EQ(g->Capture().error().Message(), "capture: capturador cerrado");
  EXPECT_EQ(g->SelectMonitor(0).error().Message(), "capture: capturador cerrado");
  EXPECT_TRUE(g->Close());
}

TEST_F(GdiFake, AHandleTheSystemDoesNotFreeIsReportedAndTheSwitchStillHappens) {
  struct Case {
    Free call;
    const char* text;
  } cases[] = {
      {Free::ReleaseDC, "capture: ReleaseDC falló: el contexto de la pantalla sigue ocupado"},
      {Free::DeleteDC, "capture: DeleteDC falló"},
      {Free::DeleteObject, "capture: DeleteObject falló"},
  };
  twoMonitors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    f.failFree = Free::None;
    auto g = open();
    ASSERT_TRUE(g);
    f.failFree = c.call;
    auto st = g->SelectMonitor(0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(g->Selected(), 0);
    auto img = g->Capture();
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ((*img)->W(), 1280);
    st = g->Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
  }
  f.failFree = Free::None;
  f.screenDCs.clear();
}

}  // namespace
}  // namespace qd::capture::win

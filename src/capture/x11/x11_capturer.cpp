// The X11 capturer. Per capture it asks the server for the root size and the monitor list (one
// round trip: Xvfb's user monitors change without any RandR event), looks at the damage events
// that arrived, and reads the selected area only when something was drawn on it. Between
// captures (it is paused during them) the watch thread takes the damage events and announces them.
#include "capture/x11/x11_capturer.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "capture/bgrx.h"
#include "core/x11/event_watch.h"
#include "core/x11/xcb_conn.h"

namespace qd::capture::x11 {

using core::Errorf;
using core::Fail;
using core::x11::Reply;

struct X11Capturer::State {
  core::x11::Display d;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  bool randr = false;  // RandR 1.5 (monitor lists)
  const xcb_query_extension_reply_t* damageExt = nullptr;
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t region = 0;
  bool hasShm = false;
  bool shmFd = false;  // MIT-SHM 1.2: segments passed as file descriptors

  // Layout as last listed.
  int rootW = 0, rootH = 0;
  std::vector<MonitorInfo> monitors;
  std::vector<MonitorInfo> probe;  // the layout read at a capture, compared with monitors
  int selected = -1;
  int x = 0, y = 0, w = 0, h = 0;  // captured area, root coordinates

  Transport best = Transport::Memfd;
  Transport transport = Transport::GetImage;
  xcb_shm_seg_t seg = 0;
  uint8_t* mem = nullptr;
  size_t memSize = 0;

  RGBA img;
  bool haveImage = false;  // img holds a picture of the current area
  bool closed = false;
  uint64_t reads = 0;
  bool reused = false;       // the last capture returned img as the one before it left it
  bool failedSince = false;  // a capture failed after the last picture was returned

  // Damage reports the watch took from the connection, not yet seen by a capture.
  std::atomic<bool> drawnSeen{false};
  core::Chan<bool> changes{1};
  std::unique_ptr<core::x11::EventWatch> watch;

  ~State() { release(); }

  bool isDamage(const xcb_generic_event_t* ev) const {
    return damageExt != nullptr &&
           (ev->response_type & 0x7f) == damageExt->first_event + XCB_DAMAGE_NOTIFY;
  }

  void announce() { (void)changes.TrySend(true); }

  void startWatch() {
    watch = std::make_unique<core::x11::EventWatch>(
        c,
        [this](xcb_generic_event_t* ev) {
          if (!isDamage(ev)) return;
          drawnSeen.store(true);
          announce();
        },
        [this] { announce(); });
  }

  void releaseShm() {
    if (seg != 0) {
      if (xcb_connection_has_error(c) == 0) xcb_shm_detach(c, seg);
      seg = 0;
    }
    if (mem != nullptr) {
      if (transport == Transport::SysV) {
        shmdt(mem);
      } else {
        munmap(mem, memSize);
      }
      mem = nullptr;
      memSize = 0;
    }
  }

  void release() {
    if (c == nullptr) return;
    watch.reset();  // before the connection it reads goes
    releaseShm();
    if (xcb_connection_has_error(c) == 0) {
      if (damage != 0) xcb_damage_destroy(c, damage);
      if (region != 0) xcb_xfixes_destroy_region(c, region);
      xcb_flush(c);
    }
    damage = region = 0;
    d.Conn.reset();
    c = nullptr;
  }

  // A server error of a checked request, as text.
  static std::string xerr(xcb_generic_error_t* e) {
    std::string s = e != nullptr ? fmt::format("error X {}", e->error_code) : "sin respuesta";
    free(e);
    return s;
  }

  bool attachMemfd(size_t size) {
    int fd = memfd_create("qd-capture", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return false;
    }
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      return false;
    }
    seg = xcb_generate_id(c);
    // XCB passes the descriptor to the server and closes our copy.
    if (xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, 0))) {
      free(e);
      munmap(p, size);
      seg = 0;
      return false;
    }
    mem = static_cast<uint8_t*>(p);
    memSize = size;
    transport = Transport::Memfd;
    return true;
  }

  // Owner-only, and marked for removal as soon as both sides are attached, so that no other
  // process can attach to a segment that holds screen contents.
  bool attachSysV(size_t size) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    seg = xcb_generate_id(c);
    xcb_generic_error_t* e =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);
    if (e != nullptr) {
      free(e);
      shmdt(p);
      seg = 0;
      return false;
    }
    mem = static_cast<uint8_t*>(p);
    memSize = size;
    transport = Transport::SysV;
    return true;
  }

  // Sets up the shared segment for the area's size; falls back to GetImage.
  void setupTransport() {
    releaseShm();
    size_t size = size_t(w) * size_t(h) * 4;
    if (hasShm) {
      if (best == Transport::Memfd && shmFd && attachMemfd(size)) return;
      if (best != Transport::GetImage && attachSysV(size)) return;
    }
    transport = Transport::GetImage;
  }

  // Lists the monitors and the root size. Without RandR 1.5 (or with no monitor) the root window
  // is the one monitor.
  // The monitors the replies describe, into out (reused, so a capture allocates nothing while
  // the layout stays). Without RandR 1.5 (or with no monitor) the root window is the one monitor.
  static void parseMonitors(xcb_get_geometry_reply_t* geo, xcb_randr_get_monitors_reply_t* mons,
                            std::vector<MonitorInfo>& out) {
    out.clear();
    if (mons != nullptr) {
      auto it = xcb_randr_get_monitors_monitors_iterator(mons);
      for (; it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        int index = static_cast<int>(out.size());
        out.push_back({index, fmt::format("Monitor {}", index + 1), m->x, m->y, m->width, m->height,
                       m->primary != 0});
      }
    }
    if (out.empty()) out.push_back({0, "Monitor 1", 0, 0, geo->width, geo->height, true});
    // X has a primary monitor only when someone chose one; otherwise its clients treat the first
    // as primary (Xvfb's single monitor is such a case).
    if (std::none_of(out.begin(), out.end(), [](auto& m) { return m.Primary; })) {
      out[0].Primary = true;
    }
  }

  void listMonitors(xcb_get_geometry_reply_t* geo, xcb_randr_get_monitors_reply_t* mons) {
    rootW = geo->width;
    rootH = geo->height;
    parseMonitors(geo, mons, monitors);
  }

  // Whether the listed layout differs from what geo and mons say.
  bool layoutChanged(xcb_get_geometry_reply_t* geo, xcb_randr_get_monitors_reply_t* mons) {
    parseMonitors(geo, mons, probe);
    return geo->width != rootW || geo->height != rootH || probe != monitors;
  }

  // The area of the selection, clipped to the root window (a monitor may reach past it).
  void chooseArea() {
    if (selected >= 0 && selected < static_cast<int>(monitors.size())) {
      const MonitorInfo& m = monitors[selected];
      x = std::clamp(m.X, 0, rootW);
      y = std::clamp(m.Y, 0, rootH);
      w = std::clamp(m.X + m.W, 0, rootW) - x;
      h = std::clamp(m.Y + m.H, 0, rootH) - y;
    } else {
      x = y = 0;
      w = rootW;
      h = rootH;
    }
  }

  core::Status setupArea() {
    chooseArea();
    haveImage = false;
    if (w < 1 || h < 1)
      return Fail(core::Error("capture: no se pudo obtener el tamaño de la pantalla"));
    setupTransport();
    return {};
  }

  struct LayoutCookies {
    xcb_get_geometry_cookie_t geo;
    xcb_randr_get_monitors_cookie_t mons;
  };
  LayoutCookies askLayout() {
    LayoutCookies k{xcb_get_geometry(c, root), {}};
    if (randr) k.mons = xcb_randr_get_monitors(c, root, 1);
    return k;
  }
  struct LayoutReplies {
    Reply<xcb_get_geometry_reply_t> geo;
    Reply<xcb_randr_get_monitors_reply_t> mons;
  };
  core::Result<LayoutReplies> takeLayout(LayoutCookies k) {
    LayoutReplies r;
    r.geo.reset(xcb_get_geometry_reply(c, k.geo, nullptr));
    if (randr) r.mons.reset(xcb_randr_get_monitors_reply(c, k.mons, nullptr));
    if (!r.geo) return Fail(lost());
    return r;
  }

  core::Error lost() {
    if (xcb_connection_has_error(c) != 0) return core::Wrap(core::x11::ErrDisplayGone, "capture");
    return core::Error("capture: la pantalla X no respondió");
  }

  // Drains the event queue; true when damage was reported, here or to the watch.
  bool drainEvents() {
    bool drawn = drawnSeen.exchange(false);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if (isDamage(ev)) drawn = true;
      free(ev);
    }
    return drawn;
  }

  // Damage reported while this capture read replies sits in XCB's queue, where the watch does
  // not look: it is announced for the next capture.
  void keepQueuedDamage() {
    bool drawn = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
      if (isDamage(ev)) drawn = true;
      free(ev);
    }
    if (!drawn) return;
    drawnSeen.store(true);
    announce();
  }

  // Takes the damage accumulated so far; true when any of it touches the captured area.
  bool takeDamage() {
    xcb_damage_subtract(c, damage, XCB_NONE, region);
    Reply<xcb_xfixes_fetch_region_reply_t> r(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
    if (!r) return true;  // read anyway: an error shows up in the read itself
    auto* rects = xcb_xfixes_fetch_region_rectangles(r.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    for (int i = 0; i < n; ++i) {
      const xcb_rectangle_t& rc = rects[i];
      if (rc.x < x + w && rc.x + rc.width > x && rc.y < y + h && rc.y + rc.height > y) return true;
    }
    return false;
  }

  core::Status readScreen() {
    // Only here: the picture handed out by the last Capture lives until the next one, even across
    // a monitor switch.
    if (img.W() != w || img.H() != h) img = RGBA(w, h);
    if (transport != Transport::GetImage) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                            static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
          &e));
      if (!r) {
        if (e == nullptr) return Fail(lost());
        return Fail(Errorf("capture: la lectura de la pantalla falló ({})", xerr(e)));
      }
      BGRXToRGBA(img.Pix(), img.Stride(), mem, 4 * w, w, h);
    } else {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                        ~0u),
          &e));
      if (!r) {
        if (e == nullptr) return Fail(lost());
        return Fail(Errorf("capture: la lectura de la pantalla falló ({})", xerr(e)));
      }
      if (static_cast<size_t>(xcb_get_image_data_length(r.get())) < size_t(w) * size_t(h) * 4) {
        return Fail(core::Error("capture: la pantalla X devolvió una imagen incompleta"));
      }
      BGRXToRGBA(img.Pix(), img.Stride(), xcb_get_image_data(r.get()), 4 * w, w, h);
    }
    ++reads;
    haveImage = true;
    return {};
  }

  core::Status init(const Options& opts) {
    auto disp = core::x11::Connect(opts.Display);
    if (!disp) return Fail(core::Wrap(disp.error(), "capture"));
    d = std::move(*disp);
    c = d.Conn.get();
    root = d.Screen->root;
    best = opts.Best;

    // Only 32-bit little-endian B,G,R,X pixels are converted.
    const xcb_setup_t* setup = xcb_get_setup(c);
    int bpp = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == d.Screen->root_depth) bpp = it.data->bits_per_pixel;
    }
    xcb_visualtype_t* vis = nullptr;
    for (auto di = xcb_screen_allowed_depths_iterator(d.Screen); di.rem > 0 && !vis;
         xcb_depth_next(&di)) {
      for (auto vi = xcb_depth_visuals_iterator(di.data); vi.rem > 0; xcb_visualtype_next(&vi)) {
        if (vi.data->visual_id == d.Screen->root_visual) vis = vi.data;
      }
    }
    if (bpp != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || vis == nullptr ||
        vis->red_mask != 0xff0000 || vis->green_mask != 0xff00 || vis->blue_mask != 0xff) {
      return Fail(
          Errorf("capture: formato de píxel de la pantalla X no admitido ({} bits, profundidad {})",
                 bpp, d.Screen->root_depth));
    }

    if (const auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
      Reply<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      hasShm = v != nullptr;
      shmFd = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_randr_id); ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
      randr = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    if (opts.Damage) {
      const auto* dext = xcb_get_extension_data(c, &xcb_damage_id);
      const auto* fext = xcb_get_extension_data(c, &xcb_xfixes_id);
      if (dext && dext->present && fext && fext->present) {
        Reply<xcb_xfixes_query_version_reply_t> fv(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        Reply<xcb_damage_query_version_reply_t> dv(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (fv && dv) {
          damageExt = dext;
          region = xcb_generate_id(c);
          xcb_xfixes_create_region(c, region, 0, nullptr);
          damage = xcb_generate_id(c);
          xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
          xcb_flush(c);
          startWatch();
        }
      }
    }

    auto lay = takeLayout(askLayout());
    if (!lay) return Fail(lay.error());
    listMonitors(lay->geo.get(), lay->mons.get());
    selected = -1;
    for (const auto& m : monitors) {
      if (m.Primary) {
        selected = m.Index;
        break;
      }
    }
    if (selected < 0 && !monitors.empty()) selected = 0;
    return setupArea();
  }

  core::Result<const RGBA*> capture() {
    reused = false;
    if (watch) watch->Pause();
    auto pic = captureOnce();
    if (watch) {
      keepQueuedDamage();
      watch->Resume();
    }
    if (!pic) {
      failedSince = true;
      return pic;
    }
    // After a failure the picture counts as new, whoever looked at the one before it.
    if (failedSince) reused = false;
    failedSince = false;
    return pic;
  }

  core::Result<const RGBA*> captureOnce() {
    if (closed) return Fail(core::Error("capture: capturador cerrado"));
    if (auto st = core::x11::CheckConn(c); !st) return Fail(lost());
    auto lay = takeLayout(askLayout());
    if (!lay) return Fail(lay.error());
    if (layoutChanged(lay->geo.get(), lay->mons.get())) {
      listMonitors(lay->geo.get(), lay->mons.get());
      // A selected monitor that is gone gives way to the primary (or the whole desktop).
      if (selected >= static_cast<int>(monitors.size())) {
        selected = -1;
        for (const auto& m : monitors) {
          if (m.Primary) {
            selected = m.Index;
            break;
          }
        }
      }
      if (auto st = setupArea(); !st) return Fail(st.error());
    }
    if (w < 1 || h < 1) {
      return Fail(core::Error("capture: no se pudo obtener el tamaño de la pantalla"));
    }
    // The layout reply came after every event sent before it, so the queue now holds all damage
    // drawn before this capture.
    bool drawn = drainEvents();
    if (damage != 0 && haveImage) {
      if (!drawn || !takeDamage()) {
        reused = true;
        return &img;
      }
    } else if (damage != 0 && drawn) {
      xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    }
    if (auto st = readScreen(); !st) return Fail(st.error());
    return &img;
  }
};

X11Capturer::X11Capturer(std::unique_ptr<State> s) : s_(std::move(s)) {}
X11Capturer::~X11Capturer() = default;

core::Result<std::unique_ptr<X11Capturer>> X11Capturer::Open(const Options& opts) {
  auto s = std::make_unique<State>();
  if (auto st = s->init(opts); !st) return Fail(st.error());
  return std::unique_ptr<X11Capturer>(new X11Capturer(std::move(s)));
}

core::Result<const RGBA*> X11Capturer::Capture() {
  std::lock_guard lock(mu_);
  return s_->capture();
}

core::Status X11Capturer::Close() {
  std::lock_guard lock(mu_);
  s_->closed = true;
  s_->release();
  return {};
}

std::vector<MonitorInfo> X11Capturer::Monitors() {
  std::lock_guard lock(mu_);
  return s_->monitors;
}

Point X11Capturer::Origin() {
  std::lock_guard lock(mu_);
  return {s_->x, s_->y};
}

core::Status X11Capturer::SelectMonitor(int index) {
  std::lock_guard lock(mu_);
  if (index < -1 || index >= static_cast<int>(s_->monitors.size())) {
    return Fail(Errorf("capture: monitor {} inexistente", index));
  }
  if (index == s_->selected) return {};
  if (s_->closed) return Fail(core::Error("capture: capturador cerrado"));
  s_->selected = index;
  s_->announce();
  return s_->setupArea();
}

int X11Capturer::Selected() {
  std::lock_guard lock(mu_);
  return s_->selected;
}

Transport X11Capturer::InUse() {
  std::lock_guard lock(mu_);
  return s_->transport;
}

bool X11Capturer::UnchangedSinceLast() {
  std::lock_guard lock(mu_);
  return s_->reused;
}

bool X11Capturer::Announces() {
  std::lock_guard lock(mu_);
  return s_->damage != 0;
}

core::Chan<bool>& X11Capturer::Changes() { return s_->changes; }

uint64_t X11Capturer::Reads() {
  std::lock_guard lock(mu_);
  return s_->reads;
}

}  // namespace qd::capture::x11

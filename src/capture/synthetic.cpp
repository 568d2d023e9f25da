// The synthetic source's pixel rules. All painting replaces pixels and is clipped to the picture.
#include "capture/synthetic.h"

#include <cstring>
#include <new>

namespace qd::capture {

const core::Error ErrSyntheticMonitor("capture: monitor inexistente");
const core::Error ErrSyntheticMemory("capture: no hay memoria para la imagen sintética");

Synthetic::Synthetic(int w, int h) : baseW_(w), baseH_(h) {
  monitors_.push_back({0, "Monitor 1", 0, 0, w, h, true});
  monitors_.push_back({1, "Monitor 2", w, 0, w * 4 / 5, h * 4 / 5, false});
  rebuild();
}

std::unique_ptr<Synthetic> NewSynthetic(int w, int h) { return std::make_unique<Synthetic>(w, h); }

void Synthetic::monSize(int& w, int& h) const {
  switch (selected_) {
    case 0:
      w = baseW_;
      h = baseH_;
      break;
    case 1:
      w = baseW_ * 4 / 5;
      h = baseH_ * 4 / 5;
      break;
    default:  // the whole fake desktop: both monitors side by side
      w = baseW_ + baseW_ * 4 / 5;
      h = baseH_;
      break;
  }
}

void Synthetic::rebuild() {
  int w, h;
  monSize(w, h);
  bg_ = RGBA(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = bg_.Row(y);
    const uint8_t g = static_cast<uint8_t>(y * 80 / h + 60);
    for (int x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(x * 60 / w + 30);
      p[1] = g;
      p[2] = 140;
      p[3] = 255;
    }
  }
  // The window and its lines of text: glyphs 5 columns wide with 2-column gaps, every fifth cell
  // blank at a different place on each line.
  bg_.Fill(w / 8, h / 8, w / 2, h / 2, 245, 245, 245);
  for (int y = h / 8 + 20; y < h / 2 - 10; y += 18) {
    for (int x = w / 8 + 16; x < w / 2 - 16; ++x) {
      if (((x / 7) + (y / 18)) % 5 != 0 && x % 7 < 5) bg_.Fill(x, y, x + 1, y + 10, 20, 20, 20);
    }
  }
}

core::Result<const RGBA*> Synthetic::Capture() {
  std::lock_guard lock(mu_);
  const int64_t f = ++frame_;
  // The picture handed out last lives until this call: a monitor switch only repaints the
  // background, and the picture follows its size here, on the capturing task.
  if (!img_ || img_->W() != bg_.W() || img_->H() != bg_.H()) {
    img_.reset();
    try {
      img_ = std::make_unique<RGBA>(bg_.W(), bg_.H());
    } catch (const std::bad_alloc&) {
      return core::Fail(ErrSyntheticMemory);
    }
  }
  RGBA& img = *img_;
  const int w = img.W(), h = img.H();
  if (fullMotion_) {
    const auto step = static_cast<uint8_t>(7 * f);
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = bg_.Row(y);
      uint8_t* d = img.Row(y);
      const auto dr = static_cast<uint8_t>(step + y);
      for (int x = 0; x < w; ++x, s += 4, d += 4) {
        d[0] = static_cast<uint8_t>(s[0] + dr);
        d[1] = static_cast<uint8_t>(s[1] + step);
        d[2] = s[2];
        d[3] = 255;
      }
    }
    return &img;
  }
  std::memcpy(img.Pix(), bg_.Pix(), static_cast<size_t>(img.Stride()) * h);
  if (motion_ > 0 && motion_ < w) {
    // The square bounces between the left and right edges, 12 pixels per frame.
    const int64_t range = w - motion_;
    const int64_t p = (12 * f) % (2 * range);
    const int x0 = static_cast<int>(p <= range ? p : 2 * range - p);
    const int y0 = 2 * h / 3 - motion_ / 2;
    img.Fill(x0, y0, x0 + motion_, y0 + motion_, static_cast<uint8_t>(5 * f % 256), 200, 80);
  }
  if ((f / 50) % 2 == 1) img.Fill(w / 8 + 16, h / 2 - 30, w / 8 + 200, h / 2 - 20, 200, 30, 30);
  return &img;
}

std::vector<MonitorInfo> Synthetic::Monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

Point Synthetic::Origin() {
  std::lock_guard lock(mu_);
  if (selected_ < 0) return {0, 0};
  return {monitors_[selected_].X, monitors_[selected_].Y};
}

core::Status Synthetic::SelectMonitor(int index) {
  std::lock_guard lock(mu_);
  if (index < -1 || index > 1) return core::Fail(ErrSyntheticMonitor);
  if (index != selected_) {
    const int before = selected_;
    selected_ = index;
    try {
      rebuild();
    } catch (const std::bad_alloc&) {
      // The new background is made before it replaces the old one, which is thus kept.
      selected_ = before;
      return core::Fail(ErrSyntheticMemory);
    }
  }
  return {};
}

int Synthetic::Selected() {
  std::lock_guard lock(mu_);
  return selected_;
}

void Synthetic::SetMotion(int edge) {
  std::lock_guard lock(mu_);
  motion_ = edge;
}

int Synthetic::Motion() {
  std::lock_guard lock(mu_);
  return motion_;
}

void Synthetic::SetFullMotion(bool on) {
  std::lock_guard lock(mu_);
  fullMotion_ = on;
}

bool Synthetic::FullMotion() {
  std::lock_guard lock(mu_);
  return fullMotion_;
}

}  // namespace qd::capture

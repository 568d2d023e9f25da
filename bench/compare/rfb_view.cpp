// The remote framebuffer viewer: handshake, 32-bit true colour, incremental update requests, and
// the Tight (fill, JPEG, copy/palette/gradient filters over four zlib streams), CopyRect and Raw
// rectangles.
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "bench/compare/view.h"

namespace qd::bench {

namespace {

// Speaks the client side of the remote framebuffer protocol and turns each rectangle into BGRX
// rows for blit. After one handshake and one full request, run alternates between applying an
// update and asking for the next, so requests never pile up. Errors come back as non-empty
// strings, while a stream that ends at a message or rectangle header counts as a normal end. Each
// body must be read to its last byte, or the next header is parsed from the wrong place. The zlib
// streams carry their history from one rectangle to the next.
constexpr int32_t kRaw = 0, kCopyRect = 1, kTight = 7, kLastRect = -224;

// Network order, high byte first: 0x07 0x80 gives 1920.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
// after a shift by 24.
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

class RFBView final : public View {
 public:
  // Zeroed allocator fields make zlib use its own allocator. The streams are set up once here,
  // since the server compresses each as one long stream across rectangles.
  explicit RFBView(int q) : quality_(q) {
    for (auto& z : zs_) {
      std::memset(&z, 0, sizeof z);
      inflateInit(&z);
    }
    tj_ = tjInitDecompress();
  }
  ~RFBView() override {
    for (auto& z : zs_) inflateEnd(&z);
    if (tj_) tjDestroy(tj_);
  }

 private:
  std::string run() override;
  std::string handshake();
  bool request(bool incremental);
  std::string rect(int x, int y, int w, int h, int32_t enc, bool& last);
  std::string tight(int x, int y, int w, int h);
  bool compactLen(size_t& n);
  // Reads n bytes of stream id's data (raw below 12 bytes) and inflates them into out.
  std::string basicData(int id, size_t raw, std::vector<uint8_t>& out);

  // JPEG quality level, sent as pseudo-encoding -32 + level: level 6 goes out as -26.
  int quality_;
  std::array<z_stream, 4> zs_{};
  tjhandle tj_ = nullptr;
  // buf_ takes decoded or raw bytes, tmp_ compressed input and px_ the finished BGRX pixels.
  // basicData inflates tmp_ into buf_, so those two must stay separate.
  std::vector<uint8_t> buf_, tmp_, px_;
};

std::string RFBView::handshake() {
  uint8_t ver[12];
  if (!readFull(ver, 12)) return "no protocol version";
  if (!writeFull("RFB 003.008\n", 12)) return "write failed";
  uint8_t n = 0;
  // In version 3.8 a count of zero means that the server refuses the connection.
  if (!readFull(&n, 1) || n == 0) return "security refused";
  std::vector<uint8_t> types(n);
  if (!readFull(types.data(), n)) return "short security types";
  if (std::find(types.begin(), types.end(), 1) == types.end()) return "no None security";
  const uint8_t none = 1;
  uint8_t res[4];
  // Version 3.8 sends a 32-bit security result even for type None; zero is success.
  if (!writeFull(&none, 1) || !readFull(res, 4) || u32(res) != 0) return "security failed";
  const uint8_t shared = 1;
  // Width and height are in bytes 0 to 3, the server's own pixel format in 4 to 19, and the length
  // of the name in 20 to 23.
  uint8_t init[24];
  if (!writeFull(&shared, 1) || !readFull(init, 24)) return "no server init";
  std::vector<uint8_t> name(u32(init + 20));
  if (!readFull(name.data(), name.size())) return "short server name";
  if (u16(init) != w_ || u16(init + 2) != h_) return "framebuffer size differs from the screen";

  // Message type 0 sets the pixel format: 32 bits per pixel, depth 24, little-endian, maximum 255
  // per channel, shifts 16, 8 and 0. Pixels therefore arrive as B, G, R, X, the order the Raw path
  // hands to blit unchanged.
  uint8_t pf[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  // Listed in order of preference. The last two are pseudo-encodings that announce abilities, not
  // ways to code pixels.
  const int32_t encs[] = {kTight, kCopyRect, kRaw, -32 + quality_, kLastRect};
  std::vector<uint8_t> se(4 + 4 * std::size(encs));
  se[0] = 2;
  put16(&se[2], static_cast<uint16_t>(std::size(encs)));
  for (size_t i = 0; i < std::size(encs); ++i)
    put32(&se[4 + 4 * i], static_cast<uint32_t>(encs[i]));
  if (!writeFull(pf, sizeof pf) || !writeFull(se.data(), se.size())) return "write failed";
  return {};
}

// The zeroed bytes 2 to 5 put the origin at 0,0, so the request covers the whole screen. With
// incremental set, the server need send only what changed.
bool RFBView::request(bool incremental) {
  uint8_t m[10] = {3, static_cast<uint8_t>(incremental)};
  put16(m + 6, static_cast<uint16_t>(w_));
  put16(m + 8, static_cast<uint16_t>(h_));
  return writeFull(m, sizeof m);
}

std::string RFBView::run() {
  if (std::string e = handshake(); !e.empty()) return e;
  if (!request(false)) return "write failed";
  for (;;) {
    uint8_t type = 0;
    if (!readFull(&type, 1)) return {};
    switch (type) {
      case 0: {
        uint8_t h[3];
        if (!readFull(h, 3)) return {};
        // h[0] is padding; the rectangle count follows it.
        const int n = u16(h + 1);
        if (n > 0) countUpdate();
        for (int i = 0; i < n; ++i) {
          uint8_t r[12];
          if (!readFull(r, 12)) return {};
          bool last = false;
          if (std::string e = rect(u16(r), u16(r + 2), u16(r + 4), u16(r + 6),
                                   static_cast<int32_t>(u32(r + 8)), last);
              !e.empty())
            return e;
          // A server that announced more rectangles than it sends closes the update with a
          // LastRect marker.
          if (last) break;
        }
        if (!request(true)) return "write failed";
        break;
      }
      case 2:  // bell
        break;
      // Clipboard text is of no use here but is read in full to keep the stream aligned.
      case 3: {
        uint8_t h[7];
        if (!readFull(h, 7)) return {};
        std::vector<uint8_t> text(u32(h + 3));
        if (!readFull(text.data(), text.size())) return {};
        break;
      }
      // The length of an unknown message can't be known, so there is no way to skip it.
      default:
        return "unexpected server message " + std::to_string(type);
    }
  }
}

std::string RFBView::rect(int x, int y, int w, int h, int32_t enc, bool& last) {
  switch (enc) {
    case kRaw:
      buf_.resize(static_cast<size_t>(w) * h * 4);
      if (!readFull(buf_.data(), buf_.size())) return "short raw rectangle";
      blit(x, y, w, h, buf_.data(), static_cast<size_t>(w) * 4);
      return {};
    case kCopyRect: {
      uint8_t s[4];
      if (!readFull(s, 4)) return "short copy";
      const int sx = u16(s), sy = u16(s + 2);
      if (sx + w > w_ || sy + h > h_) return "copy outside the picture";
      {
        // The source is copied out whole first, so an overlapping destination can't overwrite rows
        // still to be read. The lock covers this read of pic_ and is released before blit.
        std::lock_guard lock(mu_);
        buf_.resize(static_cast<size_t>(w) * h * 4);
        for (int r = 0; r < h; ++r) {
          std::memcpy(&buf_[static_cast<size_t>(r) * w * 4],
                      &pic_[(static_cast<size_t>(sy + r) * w_ + sx) * 4],
                      static_cast<size_t>(w) * 4);
        }
      }
      blit(x, y, w, h, buf_.data(), static_cast<size_t>(w) * 4);
      return {};
    }
    case kTight:
      return tight(x, y, w, h);
    case kLastRect:
      last = true;
      return {};
    default:
      return "unexpected encoding " + std::to_string(enc);
  }
}

// Reads a length of one to three bytes, low bits first: seven bits each from the first two, whose
// top bit says that another follows, and eight from the third. Bytes 0x90 0x4E give 16 + 78 * 128
// = 10000.
bool RFBView::compactLen(size_t& n) {
  uint8_t b = 0;
  n = 0;
  for (int i = 0; i < 3; ++i) {
    if (!readFull(&b, 1)) return false;
    n |= static_cast<size_t>(i < 2 ? b & 0x7F : b) << (7 * i);
    if (i < 2 && !(b & 0x80)) break;
  }
  return true;
}

std::string RFBView::basicData(int id, size_t raw, std::vector<uint8_t>& out) {
  out.resize(raw);
  // Such short data has neither a length nor compression, and leaves the zlib stream untouched.
  if (raw < 12) return readFull(out.data(), raw) ? "" : "short tight data";
  size_t n = 0;
  if (!compactLen(n)) return "short tight length";
  tmp_.resize(n);
  if (!readFull(tmp_.data(), n)) return "short tight data";
  z_stream& z = zs_[id];
  z.next_in = tmp_.data();
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(raw);
  const int r = inflate(&z, Z_SYNC_FLUSH);
  // Output space left over means the data held fewer bytes than the rectangle needs.
  if ((r != Z_OK && r != Z_STREAM_END) || z.avail_out != 0) return "tight zlib data broken";
  return {};
}

std::string RFBView::tight(int x, int y, int w, int h) {
  uint8_t ctl = 0;
  if (!readFull(&ctl, 1)) return "short tight";
  // The low four control bits each restart one zlib stream, which must happen before this
  // rectangle's data is inflated.
  for (int i = 0; i < 4; ++i) {
    if (ctl & (1 << i)) inflateReset(&zs_[i]);
  }
  const int kind = ctl >> 4;
  const size_t npx = static_cast<size_t>(w) * h;
  px_.resize(npx * 4);
  // Tight pixels come as three bytes R, G, B, whatever the byte order of the 32-bit format; this
  // stores them as BGRX.
  auto put = [&](size_t i, const uint8_t* rgb) {
    px_[4 * i] = rgb[2];
    px_[4 * i + 1] = rgb[1];
    px_[4 * i + 2] = rgb[0];
    px_[4 * i + 3] = 0;
  };
  if (kind == 8) {  // fill
    uint8_t rgb[3];
    if (!readFull(rgb, 3)) return "short fill";
    for (size_t i = 0; i < npx; ++i) put(i, rgb);
  } else if (kind == 9) {  // JPEG
    size_t n = 0;
    if (!compactLen(n)) return "short jpeg length";
    tmp_.resize(n);
    if (!readFull(tmp_.data(), n)) return "short jpeg";
    if (tjDecompress2(tj_, tmp_.data(), n, px_.data(), w, w * 4, h, TJPF_BGRX, 0) != 0) {
      return std::string("jpeg: ") + tjGetErrorStr2(tj_);
    }
  } else if (kind < 8) {
    // Bits 0 and 1 choose the stream and bit 2 announces a filter byte; without it the copy
    // filter, 0, applies. Kind 6 is stream 2 with a filter byte.
    const int id = kind & 3;
    uint8_t filter = 0;
    if ((kind & 4) && !readFull(&filter, 1)) return "short filter";
    if (filter == 1) {
      uint8_t cnt = 0;
      if (!readFull(&cnt, 1)) return "short palette";
      // The wire carries the count less one, so 255 means 256 colours, which just fills pal.
      const int colours = cnt + 1;
      uint8_t pal[256 * 3];
      if (!readFull(pal, static_cast<size_t>(colours) * 3)) return "short palette";
      // Two colours take one bit per pixel, highest bit first, with rows padded to whole bytes: a
      // width of 10 takes 2 bytes.
      const size_t rowBytes = colours == 2 ? (static_cast<size_t>(w) + 7) / 8 : w;
      if (std::string e = basicData(id, rowBytes * h, buf_); !e.empty()) return e;
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          const uint8_t* row = &buf_[r * rowBytes];
          const int k = colours == 2 ? (row[c / 8] >> (7 - c % 8)) & 1 : row[c];
          if (k >= colours) return "palette index out of range";
          put(static_cast<size_t>(r) * w + c, pal + 3 * k);
        }
      }
    } else if (filter == 0 || filter == 2) {
      if (std::string e = basicData(id, npx * 3, buf_); !e.empty()) return e;
      if (filter == 2) {  // gradient: each byte is the difference from left + above - corner
        // Works in place from the top left, so the neighbours used for a prediction are already
        // restored. Neighbours outside the rectangle count as 0.
        for (int r = 0; r < h; ++r) {
          for (int c = 0; c < w; ++c) {
            for (int ch = 0; ch < 3; ++ch) {
              auto at = [&](int rr, int cc) {
                return rr < 0 || cc < 0 ? 0 : int(buf_[(size_t(rr) * w + cc) * 3 + ch]);
              };
              // With left 200, above 100 and corner 90 the prediction is 210; a stored 250 then
              // gives 460, which wraps to 204.
              const int p = std::clamp(at(r, c - 1) + at(r - 1, c) - at(r - 1, c - 1), 0, 255);
              uint8_t& v = buf_[(size_t(r) * w + c) * 3 + ch];
              v = static_cast<uint8_t>(v + p);
            }
          }
        }
      }
      for (size_t i = 0; i < npx; ++i) put(i, &buf_[3 * i]);
    } else {
      return "unknown tight filter";
    }
  } else {
    return "unknown tight compression";
  }
  blit(x, y, w, h, px_.data(), static_cast<size_t>(w) * 4);
  return {};
}

}  // namespace

std::unique_ptr<View> NewRFBView(int qualityLevel) {
  return std::make_unique<RFBView>(qualityLevel);
}

}  // namespace qd::bench

// PNG writing with zlib: signature, IHDR, one IDAT of the deflated filter-0 rows, IEND.
#include "tech/png.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "core/bytes.h"

namespace qd::tech {

namespace {

// Packs a picture into PNG bytes in memory and writes them to disk. EncodePNG strips alpha into
// filter-prefixed rows, deflates them and has chunk frame each part. WritePNG encodes before it
// opens the path, so a failed encode leaves an existing file alone.
void chunk(std::vector<uint8_t>& out, const char* type, std::span<const uint8_t> data) {
  core::ByteWriter w(out);
  w.U32(static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  w.Text(std::string_view(type, 4)).Bytes(data);
  // The checksum covers type and data but not the length, hence start after it; an offset stays
  // valid when out reallocates.
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  w.U32(static_cast<uint32_t>(crc));
}

}  // namespace

core::Result<std::vector<uint8_t>> EncodePNG(const capture::RGBAView& pic) {
  if (pic.W <= 0 || pic.H <= 0) return core::Fail(core::Errorf("png: empty picture"));
  // One filter byte and three per pixel: a picture 2 wide and 2 high gives 7-byte rows, 14 in all.
  const size_t rowBytes = 1 + 3 * static_cast<size_t>(pic.W);
  std::vector<uint8_t> raw(rowBytes * static_cast<size_t>(pic.H));
  for (int y = 0; y < pic.H; ++y) {
    uint8_t* d = raw.data() + rowBytes * static_cast<size_t>(y);
    *d++ = 0;  // filter: none
    const uint8_t* s = pic.Row(y);
    for (int x = 0; x < pic.W; ++x, s += 4) {
      *d++ = s[0];
      *d++ = s[1];
      *d++ = s[2];
    }
  }
  // The worst-case size, so the output fits; compress2 then sets zlen to the bytes used.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return core::Fail(core::Errorf("png: compression failed"));
  }
  z.resize(zlen);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  core::ByteWriter(ihdr)
      .U32(static_cast<uint32_t>(pic.W))
      .U32(static_cast<uint32_t>(pic.H))
      .U8(8)
      .U8(2)
      .U8(0)
      .U8(0)
      .U8(0);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

core::Status WritePNG(const std::string& path, const capture::RGBAView& pic) {
  auto data = EncodePNG(pic);
  if (!data) return core::Fail(data.error());
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return core::Fail(core::Errorf("png: cannot create {}", path));
  // Flushing here brings out late write errors, which the closing deleter would ignore.
  if (std::fwrite(data->data(), 1, data->size(), f.get()) != data->size() ||
      std::fflush(f.get()) != 0) {
    return core::Fail(core::Errorf("png: cannot write {}", path));
  }
  return {};
}

}  // namespace qd::tech

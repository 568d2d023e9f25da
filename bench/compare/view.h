// The measuring viewers of the picture comparison: each connects to one server on loopback,
// keeps the picture it was sent (4 bytes per pixel, B, G, R, X) and counts the bytes it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd::bench {

class View {
 public:
  virtual ~View();
  // Connects and starts the receiving thread; empty text on success.
  std::string Start(int port, int w, int h);
  uint64_t Bytes() const { return bytes_.load(); }
  // Updates received that drew something (a framebuffer update with a rectangle, a frame with a
  // tile).
  uint64_t Updates() const { return updates_.load(); }
  // A copy of the picture as it stands.
  std::vector<uint8_t> Picture();
  // The first failure of the receiving thread, empty while it runs well.
  std::string Failure();

 protected:
  // Runs on the receiving thread until the connection ends or fails.
  virtual std::string run() = 0;
  // Reads exactly n bytes (false at the end of the connection), counting them.
  bool readFull(void* p, size_t n);
  bool writeFull(const void* p, size_t n);
  // Writes rows of BGRX pixels into the picture at (x, y), clipped to it.
  void blit(int x, int y, int w, int h, const uint8_t* src, size_t stride);
  void countUpdate() { updates_.fetch_add(1); }

  int fd_ = -1;
  int w_ = 0, h_ = 0;
  std::mutex mu_;  // guards pic_ and err_
  std::vector<uint8_t> pic_;

 private:
  std::string err_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> updates_{0};
  std::thread th_;
};

// A viewer of the remote framebuffer protocol (version 3.8, no authentication) asking for Tight
// with JPEG at the given quality level (0 … 9), CopyRect and Raw.
std::unique_ptr<View> NewRFBView(int qualityLevel);
// A viewer of our tile stream as bench/compare/qd_serve frames it: each payload after its 32-bit
// length, feedback sent back every 250 ms as the technician's console does.
std::unique_ptr<View> NewTileView();

}  // namespace qd::bench

// Writes the agent's synthetic picture (motion off, first frame) as raw RGBA on standard output,
// the reference the browser test compares the page's canvas with.
// Usage: synthetic_picture WIDTH HEIGHT [MONITOR]   (MONITOR −1 is the whole desktop)
#include <cstdio>
#include <cstdlib>

#include "capture/synthetic.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qd::capture::Synthetic s(std::atoi(argv[1]), std::atoi(argv[2]));
  s.SetMotion(0);
  if (argc > 3 && !s.SelectMonitor(std::atoi(argv[3]))) return 1;
  auto pic = s.Capture();
  if (!pic) return 1;
  const auto* img = *pic;
  std::fprintf(stderr, "%dx%d\n", img->W(), img->H());
  for (int y = 0; y < img->H(); ++y) std::fwrite(img->Row(y), 4, img->W(), stdout);
  return 0;
}

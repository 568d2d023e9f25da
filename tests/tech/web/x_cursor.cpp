// An X client for the page's tests: gives the root window of DISPLAY the cursor-font glyph of
// each line read ("152" a text beam, "150" a watch), answers "ok GLYPH" once the server has it,
// and stays connected until its input ends (the cursor it set lasts while it is connected).
#include <cstdio>
#include <iostream>
#include <string>

#include "support/x11/xvfb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qd_x_cursor DISPLAY\n";
    return 2;
  }
  qd::testing::Painter painter(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    const int glyph = std::stoi(line);
    painter.FontCursor(static_cast<uint16_t>(glyph));
    std::cout << "ok " << glyph << std::endl;
  }
  return 0;
}

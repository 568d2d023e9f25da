// Linked into every Windows test program: GoogleTest prints through the C library, whose text
// mode would end lines with "\r\n", and ctest reads the list of tests line by line.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool gBinaryStdio = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

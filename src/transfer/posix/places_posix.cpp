// Where a listing starts on Linux: the home folder and the root.
#include <cstdlib>
#include <string>

#include "transfer/listing.h"

namespace qd::transfer {

std::vector<std::string> StartingPlaces() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    if (std::string(home) != "/") out.emplace_back(home);
  }
  out.emplace_back("/");
  return out;
}

}  // namespace qd::transfer

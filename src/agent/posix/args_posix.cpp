// Arguments on POSIX: argv holds the bytes as given (UTF-8 in every locale the agent supports).
#include "agent/args.h"

namespace qd::agent {

std::vector<std::string> commandArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qd::agent

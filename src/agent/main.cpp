// qd-agent: the customer-side agent of the remote-support service.
#include <string>
#include <vector>

#include "agent/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qd::agent::agentMain(args, qd::agent::programDeps());
}

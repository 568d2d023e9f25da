// qd-agent: the customer-side agent of the remote-support service.
#include "agent/args.h"
#include "agent/entry.h"

int main(int argc, char** argv) {
  return qd::agent::agentMain(qd::agent::commandArgs(argc, argv), qd::agent::programDeps());
}

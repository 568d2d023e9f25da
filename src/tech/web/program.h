// "qd-tech web": the technician's page on a local address, with the session behind it.
#pragma once

#include <string>
#include <vector>

#include "tech/cli/program.h"

namespace qd::tech::web {

// Prints the page's address ("url http://127.0.0.1:PORT/<secret>/") and serves it until the
// root context ends. Exit codes: 0 after Ctrl+C or a termination request, 1 when it cannot
// listen, 2 a refused option.
int Main(const std::vector<std::string>& args, const cli::Streams& io);

}  // namespace qd::tech::web

// Options of "qd-tech web", the page's server and its console.
#include "tech/web/program.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/flags.h"
#include "core/log.h"
#include "tech/cli/program.h"
#include "tech/session.h"
#include "tech/web/guard.h"
#include "tech/web/page_console.h"
#include "tech/web/server.h"
#include "transfer/store.h"

namespace qd::tech::web {

// Checks all options before anything listens. Returns 2 for options or a grant file that cannot be
// used, 1 when the key file, the page's secret or the listening fails, and 0 once the server has
// run to its end.
int Main(const std::vector<std::string>& args, const cli::Streams& io) {
  core::FlagSet fs("qd-tech web");
  fs.SetUsageWords(cli::kEnglishUsage);
  std::string listen, server, name, keyFile, grant, proxy, filesDir;
  bool relay = false, verbose = false;
  fs.String("listen", &listen, "127.0.0.1:0",
            "loopback address of the page (port 0 picks a free one)");
  fs.String("server", &server, io.DefaultServer, "signalling server URL");
  fs.String("proxy", &proxy, "", cli::kProxyUsage);
  fs.String("name", &name, "Técnico", "your name, shown to the person");
  fs.String("key", &keyFile, "", "private key file: join unattended agents with signed tokens");
  fs.String("grant-file", &grant, "",
            "file (\"-\": standard input) whose first line is the reconnect secret (32 hex digits) "
            "of an earlier session's grant; needs the code of the agent that granted it");
  fs.String("files", &filesDir, ".",
            "folder where fetched files are saved (and files sent from the page wait)");
  fs.Bool("relay", &relay, "force the relay (no direct path)");
  fs.Bool("v", &verbose, "diagnostics on standard error");
  // A value here means the run is over already, and it is the exit code.
  if (auto exit = cli::ParseOptions(fs, args, io)) return *exit;
  std::string typed;
  // A code typed in groups arrives as several arguments: 123 456 is joined to "123456" before it
  // is normalized.
  for (const auto& a : fs.Rest()) typed += a;
  ConsoleOptions opts;
  opts.Server = server;
  opts.Signal.Proxy = proxy;
  opts.Name = name;
  opts.Code = NormalizeCode(typed);  // offered by the page; optional
  opts.Relay = relay;
  opts.Files = transfer::PathOf(filesDir);
  // Checked before either file is read, so a contradictory command line fails without touching a
  // secret or consuming standard input.
  if (!keyFile.empty() && !grant.empty()) {
    io.Err("qd-tech web: -key and -grant-file exclude each other\n");
    return 2;
  }
  if (!grant.empty()) {
    // A secret is offered only to the agent that granted it: without its code it would go to
    // whatever code is joined.
    if (opts.Code.empty()) {
      io.Err("qd-tech web: -grant-file needs the code of the agent that granted it\n");
      return 2;
    }
    auto secret = cli::ReadGrantFile(grant, io);
    if (!secret) {
      io.Err(fmt::format("qd-tech web: {}\n", secret.error().Message()));
      return 2;
    }
    opts.Grant = *secret;
  }
  if (!keyFile.empty()) {
    auto key = unattended::ReadPrivateKeyFile(keyFile);
    if (!key) {
      io.Err(fmt::format("qd-tech: {}\n", key.error().Message()));
      return 1;
    }
    opts.Key = *key;
  }
  auto addr = ParseListen(listen);
  if (!addr) {
    io.Err(fmt::format("qd-tech web: {}\n", addr.error().Message()));
    return 2;
  }
  auto secret = NewSecret();
  if (!secret) {
    io.Err(fmt::format("qd-tech: {}\n", secret.error().Message()));
    return 1;
  }
  if (verbose) opts.LinkLog = core::PrefixLogger("link: ");
  // All options must be set by this point, since the console takes them over by move.
  opts.Out = io.Out;

  // Declared before the server, which keeps using it as its handler: locals are destroyed in
  // reverse order, so the console outlives the server.
  Console console(std::move(opts));
  auto srv =
      Server::Listen({.Listen = *addr,
                      .Secret = *secret,
                      .Logf = [&io](std::string_view line) { io.Err(fmt::format("{}\n", line)); }},
                     console);
  if (!srv) {
    io.Err(fmt::format("qd-tech: {}\n", srv.error().Message()));
    return 1;
  }
  // Printed only once listening has succeeded, because with port 0 the actual port is not known
  // earlier. Whoever started the program reads the address from this line.
  io.Out(fmt::format("url {}\n", (*srv)->URL()));
  (*srv)->Run(io.Root);
  // Run has returned, but srv still exists until the end of the function, which is the order
  // Shutdown requires.
  console.Shutdown();
  return 0;
}

}  // namespace qd::tech::web

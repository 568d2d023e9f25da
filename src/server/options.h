// qd-server's options: one table gives both the command line and the configuration file's keys
// (-config FILE; the command line wins), so that every option has a key.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/log_format.h"

namespace qd::server {

struct Options {
  std::string config;
  std::string listen, udp, data, cert, key, stun, relay, relayURL, redis, redisPasswordFile,
      clusterKeyFile;
  std::string metrics, logFormat, technicians;
  core::Duration ttl{}, drain{}, registerRefill{};
  int maxPerAddr = 0, threads = 0, registerBurst = 0, maxCodesPerAddr = 0;
};

// Defines every option on flags with its default, writing into o.
void DefineOptions(core::FlagSet& flags, Options& o);

// The outcome of reading the command line and the file it names.
struct LoadedOptions {
  enum Kind { kRun, kHelp, kRefused } kind = kRun;
  Options opts;
  std::string message;  // kHelp: the usage; kRefused: the reason and the usage
  core::LogFormat format = core::LogFormat::kText;
  std::vector<std::string> stunList;
};

// Parses args (after the program's name), applies -config's file, and checks the values.
LoadedOptions LoadOptions(std::span<const std::string> args);

}  // namespace qd::server

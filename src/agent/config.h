// The settings of one run of the agent, built once from the command line and copied into
// every mode and session; and the parsing of the command line into them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qd::agent {

struct agentConfig {
  std::string server;        // signalling server URL
  std::string name;          // name shown to the technician; empty: the host name
  int display = 0;           // kept; capture always starts on the primary monitor
  std::string synthetic;     // "WIDTHxHEIGHT" of a generated test picture; empty: the real screen
  bool allowLock = false;    // whether the person may lock local keyboard and mouse
  bool verbose = false;      // diagnostic logging
  bool forceRelay = false;   // never try a direct peer path
  std::string proxy;         // web proxy URL or "direct"; empty: the environment's
  int fps = 0;               // target frames per second; 0 or less: the stream's default
  double maxBitrate = 0;     // bits per second; 0 or less: the stream's default
  double startBitrate = 0;   // bits per second
  uint64_t maxFileSize = 0;  // bytes of a received file; 0: 2 GiB
};

// What the command line asked for.
struct commandLine {
  agentConfig cfg;
  bool version = false;
  bool install = false;     // -instalar-desatendido
  bool uninstall = false;   // -desinstalar-desatendido
  bool unattended = false;  // -desatendido
  std::string techKey;      // -tecnico
};

enum class parseOutcome { kRun, kHelp, kError };

struct parseResult {
  parseOutcome outcome = parseOutcome::kRun;
  commandLine cmd;
  std::string problem;  // for kError: what was wrong
  std::string usage;    // the list of options, for kHelp and kError
};

// Parses the arguments that follow the program name.
parseResult parseCommandLine(std::span<const std::string> args);

// maxBitrate and startBitrate from -max-kbps: start at 4 Mbit/s, or lower when the maximum is.
void applyBitrates(agentConfig& cfg, int maxKbps);

}  // namespace qd::agent

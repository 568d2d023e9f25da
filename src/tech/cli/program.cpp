// qd-tech's two commands and the session loop of "join".
#include "tech/cli/program.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "core/encoding.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/select.h"
#include "core/utf8.h"
#include "tech/cli/commands.h"
#include "tech/identity.h"
#include "tech/link_proof.h"
#include "tech/png.h"
#include "tech/session.h"
#include "transfer/store.h"
#include "unattended/token.h"

namespace qd::tech::cli {

namespace {

using namespace std::chrono_literals;
using transfer::PathOf;

// Runs the subcommands keygen, join and devices, and passes web to the handler in Streams when
// there is one. Main picks the command by its first argument; each command parses its own flags
// through ParseOptions and returns the process exit code: 0 for success, 1 for an operation that
// failed, 2 for wrong usage. join opens a session and then loops over input lines, with
// ParseCommand reading each and run carrying it out, while the session's events are printed
// through a callback. Results go to Out, usage and diagnostics to Err.
constexpr auto kScreenshotWait = 10s;
constexpr auto kPingWait = 5s;
constexpr auto kJoinWait = 10min;  // the person may take a while to answer
// Bounds the whole devices command. The "list" command inside a join uses kChannelsWait instead.
constexpr auto kListWait = 30s;
constexpr auto kChannelsWait = 5s;  // for the agent's announcement of its channels

// Written to Err even when help was asked for, so Out carries only results a script may read.
void usage(const Streams& io) {
  io.Err(
      "Usage:\n"
      "  qd-tech keygen -out FILE\n"
      "  qd-tech join [-server URL] [-name NAME] [-key FILE | -grant-file FILE] [-files DIR] "
      "[-relay] [-v] CODE\n"
      "  qd-tech join -key FILE [-server URL] [-relay] [-v] COMPUTER-NAME\n"
      "  qd-tech devices -key FILE [-server URL]\n"
      "  qd-tech web [-listen 127.0.0.1:PORT] [-server URL] [-name NAME] [-key FILE | -grant-file "
      "FILE]\n"
      "              [-relay] [-v] [CODE]\n");
  io.Err(std::string(kCommandsHelp));
}

int keygen(const std::vector<std::string>& args, const Streams& io) {
  core::FlagSet fs("qd-tech keygen");
  fs.SetUsageWords(kEnglishUsage);
  std::string out;
  fs.String("out", &out, "", "file for the private key (created owner-only, never replaced)");
  // A value here means stop with that exit code; no value means the options are ready to use.
  if (auto exit = ParseOptions(fs, args, io)) return *exit;
  if (out.empty() || !fs.Rest().empty()) {
    io.Err("qd-tech keygen: -out FILE is required, and nothing else\n" + fs.Usage());
    return 2;
  }
  auto key = unattended::GenerateKey();
  if (!key) {
    io.Err(fmt::format("qd-tech: {}\n", key.error().Message()));
    return 1;
  }
  if (auto st = unattended::WritePrivateKeyFile(out, *key); !st) {
    io.Err(fmt::format("qd-tech: {}\n", st.error().Message()));
    return 1;
  }
  // The public key is printed only once the private one is on disk. If this step fails, the file
  // already written stays, and a second run needs another name because files are never replaced.
  auto pub = unattended::PublicOf(*key);
  if (!pub) {
    io.Err(fmt::format("qd-tech: {}\n", pub.error().Message()));
    return 1;
  }
  io.Out(unattended::PublicText(*pub) + "\n");
  return 0;
}

// Runs one command; false when the session is to end.
bool run(Session& s, const Command& c, const Streams& io) {
  // Prints failures only; a command that succeeds is silent unless its own case prints something.
  // An error does not end the session.
  auto report = [&](std::string_view what, const core::Status& st) {
    if (!st) io.Out(fmt::format("error {}: {}\n", what, st.error().Message()));
  };
  // A request that went out as "NOUN ID DONE path=…", or its error.
  auto sent = [&](std::string_view what, const core::Result<uint32_t>& id, std::string_view noun,
                  std::string_view done) {
    if (!id) {
      report(what, core::Fail(id.error()));
    } else {
      // This says only that the request went out. Later lines from EventLine tell how it went, and
      // the ID ties them together.
      io.Out(fmt::format("{} {} {} path={}\n", noun, *id, done, JSONString(c.Text)));
    }
  };
  switch (c.What) {
    case Verb::kScreenshot: {
      // The wait derives from Root, so Ctrl+C also cuts it short. A is 1 only when the line ended
      // in "pointer".
      auto pic = s.Screenshot(io.Root.WithTimeout(kScreenshotWait), c.A == 1);
      if (!pic) {
        io.Out(fmt::format("error screenshot: the picture is not complete ({})\n",
                           pic.error().Message()));
        break;
      }
      if (auto st = WritePNG(c.Text, pic->View()); !st) {
        report("screenshot", st);
        break;
      }
      io.Out(fmt::format("saved {} {}x{}\n", c.Text, pic->W(), pic->H()));
      break;
    }
    case Verb::kMove:
      report("move", s.Move(c.A, c.B));
      break;
    case Verb::kClick:
      report("click", s.Click(c.Button));
      break;
    case Verb::kDown:
      // Press and release are separate commands, so a drag can be written as down, move, up.
      report("down", s.Button(c.Button, true));
      break;
    case Verb::kUp:
      report("up", s.Button(c.Button, false));
      break;
    case Verb::kWheel:
      report("wheel", s.Wheel(c.A, c.B));
      break;
    case Verb::kKey:
      report("key", s.KeyPress(c.Text));
      break;
    case Verb::kKeyDown:
      report("keydown", s.Key(c.Text, true));
      break;
    case Verb::kKeyUp:
      report("keyup", s.Key(c.Text, false));
      break;
    case Verb::kType:
      report("type", s.Type(c.Text));
      break;
    case Verb::kClip:
      s.SendClipboard(c.Text);
      break;
    case Verb::kMonitors: {
      auto list = s.Monitors();
      if (!list) {
        io.Out("error monitors: the agent has not sent its list\n");
      } else {
        io.Out(MonitorLines(*list));
      }
      break;
    }
    case Verb::kMonitor:
      report("monitor", s.SelectMonitor(c.A));
      break;
    case Verb::kStats:
      io.Out(StatsLine(s.GetStats()));
      break;
    case Verb::kPing: {
      // The loop takes no further command until the answer arrives or five seconds pass.
      auto rtt = s.Ping(io.Root.WithTimeout(kPingWait));
      if (!rtt) {
        io.Out(fmt::format("error ping: {}\n", rtt.error().Message()));
      } else {
        io.Out(fmt::format("pong rtt={:.2f}ms\n",
                           std::chrono::duration<double, std::milli>(*rtt).count()));
      }
      break;
    }
    case Verb::kSend:
      // The local path goes through PathOf, while fetch and list below pass the text as typed,
      // since it names something on the agent's computer.
      sent("send", s.SendFile(io.Root.WithTimeout(kChannelsWait), PathOf(c.Text)), "transfer",
           "offered");
      break;
    case Verb::kFetch:
      sent("fetch", s.FetchFile(io.Root.WithTimeout(kChannelsWait), c.Text), "transfer",
           "requested");
      break;
    case Verb::kCancel:
      report("cancel", s.CancelFile());
      break;
    case Verb::kList:
      sent("list", s.ListFolder(io.Root.WithTimeout(kChannelsWait), c.Text), "list", "requested");
      break;
    case Verb::kQuit:
      // join then closes the session with the reason "quit", just as it does when the input ends.
      return false;
  }
  return true;
}

}  // namespace

std::optional<int> ParseOptions(core::FlagSet& fs, const std::vector<std::string>& args,
                                const Streams& io) {
  auto parsed = fs.Parse(args);
  // A bad option prints the problem with the usage and gives 2; help prints the usage alone and
  // gives 0.
  if (!parsed) {
    io.Err(fmt::format("qd-tech: {}\n{}", parsed.error().Message(), fs.Usage()));
    return 2;
  }
  if (*parsed == core::FlagSet::kHelp) {
    io.Err(fs.Usage());
    return 0;
  }
  return std::nullopt;
}

core::Result<std::string> ReadGrantFile(const std::string& path, const Streams& io) {
  std::string line;
  if (path == "-") {
    // Takes the line from the same queue that later supplies the commands, because another thread
    // is already reading standard input. With "-" the first line is therefore the secret and
    // commands start on the second.
    auto l = io.Lines.Recv(io.Root);
    if (!l) return core::Fail(core::Errorf("-grant-file -: no secret on standard input"));
    line = *l;
  } else {
    std::ifstream f(path);
    // An empty file fails here; a file whose first line is blank gets past this and fails the
    // length check below.
    if (!f || !std::getline(f, line)) {
      return core::Fail(core::Errorf("-grant-file: cannot read {}", path));
    }
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto secret = core::HexDecode(line);
  // Two digits make a byte, so 32 digits must decode to exactly 16 bytes.
  if (!secret || secret->size() != 16) {
    return core::Fail(core::Errorf("-grant-file needs 32 hexadecimal digits"));
  }
  return core::HexEncode(*secret);  // lower case, as the agent compares it
}

namespace {

int join(const std::vector<std::string>& args, const Streams& io) {
  core::FlagSet fs("qd-tech join");
  fs.SetUsageWords(kEnglishUsage);
  std::string server, name, keyFile, grant, proxy;
  bool relay = false, verbose = false;
  std::string filesDir = ".";
  fs.String("server", &server, io.DefaultServer, "signalling server URL");
  fs.String("files", &filesDir, ".", "folder where fetched files are saved");
  fs.String("proxy", &proxy, "", kProxyUsage);
  fs.String("name", &name, "Technician", "your name, shown to the person");
  fs.String("key", &keyFile, "", "private key file: join an unattended agent with a signed token");
  fs.String("grant-file", &grant, "",
            "file (\"-\": standard input) whose first line is the reconnect secret (32 hex digits) "
            "of an earlier session's grant");
  fs.Bool("relay", &relay, "force the relay (no direct path)");
  fs.Bool("v", &verbose, "diagnostic log of the link on standard error");
  if (auto exit = ParseOptions(fs, args, io)) {
    if (*exit == 0) io.Err(std::string(kCommandsHelp));  // -h
    return *exit;
  }
  std::string typed;
  // Joins the remaining arguments with single blanks, so a code in groups needs no quotes: 123 456
  // becomes "123 456".
  for (const auto& a : fs.Rest()) typed += (typed.empty() ? "" : " ") + a;
  if (NormalizeCode(typed).empty()) {
    io.Err("qd-tech join: the support code is missing\n" + fs.Usage());
    return 2;
  }
  // Whatever does not have the form of a support code is treated as a computer name, and that way
  // in needs a key.
  if (!IsCode(typed) && keyFile.empty()) {
    io.Err("qd-tech join: a computer is joined by name with -key only\n");
    return 2;
  }
  // Both options supply the proof of identity for the join, so naming two is refused rather than
  // one silently winning.
  if (!keyFile.empty() && !grant.empty()) {
    io.Err("qd-tech join: -key and -grant-file exclude each other\n");
    return 2;
  }
  JoinOptions opts;
  opts.Server = server;
  opts.Signal.Proxy = proxy;
  opts.Name = name;
  opts.Code = typed;
  if (!grant.empty()) {
    auto hex = ReadGrantFile(grant, io);
    auto secret = hex ? ParseGrantSecret(*hex) : std::nullopt;
    if (!secret) {
      // hex is set when the file was read but its text was not accepted as a secret; otherwise the
      // message is ReadGrantFile's own.
      io.Err(fmt::format(
          "qd-tech join: {}\n",
          hex ? std::string("-grant-file needs 32 hexadecimal digits") : hex.error().Message()));
      return 2;
    }
    opts.Auth = GrantAuth(*secret);  // the secret itself is proven inside the link
    opts.Grant = *secret;
  }
  if (!keyFile.empty()) {
    auto key = unattended::ReadPrivateKeyFile(keyFile);
    // Exit code 1, not 2: the command line was right but the file could not be used.
    if (!key) {
      io.Err(fmt::format("qd-tech: {}\n", key.error().Message()));
      return 1;
    }
    opts.Key = *key;  // signs in, and signs the join token for the code
  }
  opts.Link.ForceRelay = relay;
  if (verbose) opts.Link.Logf = core::PrefixLogger("link: ");
  // The server's and the agent's words reach these lines: one printable line each.
  opts.Progress = [&](std::string_view line) {
    io.Err(fmt::format("… {}\n", core::PrintableUTF8(line)));
  };

  auto session =
      Session::Join(io.Root.WithTimeout(kJoinWait), std::move(opts), [&](const SessionEvent& e) {
        // Events without a console form come back as empty text and are dropped here.
        if (auto line = EventLine(e); !line.empty()) io.Out(line);
      });
  if (!session) {
    io.Err(
        fmt::format("qd-tech: join failed: {}\n", core::PrintableUTF8(session.error().Message())));
    return 1;
  }
  Session& s = **session;
  // Set before the loop starts, so the folder is in place for the first fetch command.
  s.SetFilesFolder(PathOf(filesDir));
  io.Out(SessionLine(s.Mode(), s.VerificationCode()));

  for (;;) {
    core::Chan<std::string>::RecvCase line(io.Lines);
    core::EventCase ended(s.Done()), interrupted(io.Root.Done());
    // Waits for whichever comes first and returns its position in the list: 0 for an input line, 1
    // for the session's end, 2 for Ctrl+C or a termination request. The cases are built anew on
    // each round.
    const size_t which = core::Select({&line, &ended, &interrupted});
    // The session is already over, so no reason is given and EndReason below tells why.
    if (which == 1) break;
    if (which == 2) {
      s.Close("interrupted");
      break;
    }
    // The queue is closed and drained, so a script's last commands still run before the session
    // closes.
    if (!line.value) {  // end of input means quit
      s.Close("quit");
      break;
    }
    auto cmd = ParseCommand(*line.value);
    if (!cmd) {
      // A mistyped command costs one error line and the loop goes on.
      io.Out(fmt::format("error {}\n", cmd.error().Message()));
      continue;
    }
    // Parsed without error but holds no command: the line was blank.
    if (!*cmd) continue;
    if (!run(s, **cmd, io)) {
      s.Close("quit");
      break;
    }
  }
  // Each way out of the loop passes here, in some cases after a Close that gave a reason.
  // EndReason is read only afterwards.
  s.Close();
  io.Out(fmt::format("ended {}\n", core::PrintableUTF8(s.EndReason())));
  // Once joined, the exit code is 0 however the session ended; the "ended" line carries the
  // reason.
  return 0;
}

int devices(const std::vector<std::string>& args, const Streams& io) {
  core::FlagSet fs("qd-tech devices");
  fs.SetUsageWords(kEnglishUsage);
  std::string server, keyFile;
  fs.String("server", &server, io.DefaultServer, "signalling server URL");
  fs.String("key", &keyFile, "", "private key file: the technician's identity");
  if (auto exit = ParseOptions(fs, args, io)) return *exit;
  if (keyFile.empty() || !fs.Rest().empty()) {
    io.Err("qd-tech devices: -key FILE is required, and no argument\n" + fs.Usage());
    return 2;
  }
  auto key = unattended::ReadPrivateKeyFile(keyFile);
  if (!key) {
    io.Err(fmt::format("qd-tech: {}\n", key.error().Message()));
    return 1;
  }
  // One limit shared by connecting, signing in and fetching the list, not thirty seconds for each.
  const core::Context ctx = io.Root.WithTimeout(kListWait);
  // The inner function gives the three steps a single error path, and a connection that was opened
  // is closed whether sign-in or the query fails or succeeds.
  auto list = [&]() -> core::Result<std::vector<protocol::DeviceInfo>> {
    auto sig = signal::Signal::Dial(ctx, server);
    if (!sig) return core::Fail(sig.error());
    auto who = SignIn(ctx, **sig, *key);
    // The list is asked for only after a successful sign-in; otherwise the sign-in error becomes
    // the result.
    auto got = who ? (*sig)->Devices(ctx) : core::Fail(who.error());
    (*sig)->Close();
    return got;
  }();
  if (!list) {
    io.Err(fmt::format("qd-tech: devices: {}\n", list.error().Message()));
    return 1;
  }
  // With no devices nothing is printed, and the exit code is still 0.
  for (const auto& d : *list) io.Out(DeviceLine(d));
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) {
    usage(io);
    return 2;
  }
  // The commands get their arguments without the command word. The empty case was handled above,
  // so begin() + 1 is valid.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "keygen") return keygen(rest, io);
  if (args[0] == "join") return join(rest, io);
  if (args[0] == "devices") return devices(rest, io);
  if (args[0] == "web") {
    // Web is null in builds without the page; the command is then refused as a usage error.
    if (!io.Web) {
      io.Err("qd-tech: this build has no web page (the Linux build has it)\n");
      return 2;
    }
    return io.Web(rest, io);
  }
  // Help that was asked for exits with 0, while the same text after a missing or unknown command
  // exits with 2.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    usage(io);
    return 0;
  }
  io.Err(fmt::format("qd-tech: unknown command \"{}\"\n", args[0]));
  usage(io);
  return 2;
}

}  // namespace qd::tech::cli

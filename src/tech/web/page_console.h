// The page's console: takes the page's commands, joins and runs the session with the library,
// and reports everything back to the open page (the picture as JPEG tiles, undecoded).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/console.h"
#include "core/context.h"
#include "core/log.h"
#include "signal/signal.h"
#include "tech/session.h"
#include "tech/web/server.h"
#include "unattended/token.h"

namespace qd::tech::web {

struct ConsoleOptions {
  std::string Server;                         // signalling server URL
  std::string Name;                           // the technician's name offered by the page
  std::string Code;                           // a support code offered by the page (may be empty)
  std::optional<unattended::PrivateKey> Key;  // unattended joins: a token signed at each join
  std::string Grant;                          // a reconnect secret to start with (32 hex)
  bool Relay = false;
  core::LogFn LinkLog;  // the link's diagnostics (may be empty)
  core::TextSink Out;   // event lines: session, ended (may be empty)
  signal::Settings Signal;
};

// Tasks: the server's task calls Opened, Message and Closed; one lister task at a time fetches
// the technician's computers; one worker task at a time runs a join and then watches its session
// (statistics every second, a ping every two); the session's dispatcher delivers events and tiles.
// Lock order: mu_, then nothing: it guards the state below and the current viewer; calls into the
// session, the viewer's sends and joins of the worker happen without it (the session is held by a
// shared pointer taken under it).
class Console final : public PageHandler, public video::TileSink {
 public:
  explicit Console(ConsoleOptions opts);
  ~Console() override;  // Shutdown

  // Ends a running session ("interrupted"), joins the worker and lets go of the page: called
  // before the server that owns the page's connection goes away.
  void Shutdown();

  void Opened(std::shared_ptr<Viewer> v) override;
  void Message(const std::shared_ptr<Viewer>& v, std::string_view text) override;
  void Closed(const std::shared_ptr<Viewer>& v) override;

  void Tile(video::TileJPEG tile) override;
  void FrameEnd(uint32_t seq, int64_t capturedMicros, bool complete) override;

 private:
  enum class Phase { kIdle, kJoining, kSession };
  void startJoin(std::string code, std::string name, std::string auth);
  void work(core::Context ctx, std::string code, std::string name, std::string auth);
  void watch(const core::Context& ctx, const std::shared_ptr<Session>& s);
  void onEvent(const SessionEvent& e);
  void send(const std::string& json);
  std::shared_ptr<Session> session() const;
  void stopWorker();
  // The technician's computers, on a signalling connection of its own (signed in with the key):
  // sent to the page as "devices", or an error of kind "devices".
  void startList();
  core::Result<std::vector<protocol::DeviceInfo>> listDevices(const core::Context& ctx);

  ConsoleOptions opts_;

  mutable std::mutex mu_;
  std::shared_ptr<Viewer> viewer_;
  Phase phase_ = Phase::kIdle;
  std::string phaseName_ = "idle";
  std::shared_ptr<Session> session_;
  // Repeated to a page that opens during the session.
  std::string sessionJSON_, controlJSON_, monitorsJSON_, pointerJSON_;
  std::string code_, name_;  // of the last join
  std::string grant_;        // the reconnect secret held
  std::string grantCode_;    // the code of the agent that granted it
  std::optional<core::Context> joinCtx_;
  std::optional<core::Context> listCtx_;  // while a list is being fetched
  bool ending_ = false;                   // the page asked to end

  std::jthread worker_;
  std::jthread lister_;  // fetches the list of computers, apart from joins
};

}  // namespace qd::tech::web

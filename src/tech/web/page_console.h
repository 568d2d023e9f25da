// The page's console: takes the page's commands, joins and runs the session with the library,
// and reports everything back to the open page (the picture as JPEG tiles, undecoded).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "tech/web/page_proto.h"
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
  // Fetched files are saved here; a file the page sends waits here, in a folder of its own,
  // until the transfer ends.
  std::filesystem::path Files = ".";
  core::LogFn LinkLog;  // the link's diagnostics (may be empty)
  core::TextSink Out;   // event lines: session, ended (may be empty)
  signal::Settings Signal;
};

// Tasks: the server's task calls Opened, Message, Binary, Closed and TakeDownload; one lister task
// at a time fetches the technician's computers; one worker task at a time runs a join and then
// watches its session (statistics every second, a ping every two); the session's dispatcher
// delivers events and tiles. Lock order: mu_, then nothing: it guards the state below and the
// current viewer; calls into the session, the viewer's sends and joins of the worker happen without
// it (the session is held by a shared pointer taken under it).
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
  void Binary(const std::shared_ptr<Viewer>& v, std::span<const uint8_t> data) override;
  std::optional<Download> TakeDownload(std::string_view token) override;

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
  // A file the page sends: announced by "upload", its bytes in binary messages, then
  // "upload_end" hands it to the session. Each answers the page itself; on the server's task.
  void startUpload(const std::shared_ptr<Viewer>& v, const PageCommand& c);
  void endUpload(const std::shared_ptr<Viewer>& v);
  void dropUpload();
  // The folder of the file being sent from the page goes once its transfer ended.
  void dropSending();
  std::string fileEvent(const transfer::Event& e);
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

  // The file the page is sending, written as it arrives (never held in memory). Used on the
  // server's task only (and by Shutdown, once the server has stopped).
  struct upload {
    std::filesystem::path dir, file;
    std::ofstream out;
    uint64_t size = 0, got = 0;
  };
  std::optional<upload> upload_;
  std::filesystem::path sending_;              // the folder of the file being sent
  std::map<std::string, Download> downloads_;  // received files by their one-time token

  std::jthread worker_;
  std::jthread lister_;  // fetches the list of computers, apart from joins
};

}  // namespace qd::tech::web

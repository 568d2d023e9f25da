// One technician session: joins through the signalling server, sets up the peer link as the
// "operator", and then runs the console's side of every payload: the picture, input, clipboard,
// the agent's reports, monitor choice and liveness probes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/image.h"
#include "channel/caps.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event.h"
#include "input/clipsync.h"
#include "input/proto.h"
#include "input/sender.h"
#include "pointer/receiver.h"
#include "signal/signal.h"
#include "transfer/files.h"
#include "transfer/lists.h"
#include "transport/conn.h"
#include "unattended/token.h"
#include "video/receiver.h"

namespace qd::tech {

// "tech: tecla desconocida" and friends: a command the console refuses before sending anything.
extern const core::Error ErrUnknownKey;
extern const core::Error ErrNoMonitor;
extern const core::Error ErrNoPong;
extern const core::Error ErrNoFiles;    // the agent did not announce file transfer
extern const core::Error ErrNoListing;  // the agent did not announce the folder listing

inline constexpr core::Duration kTick = std::chrono::milliseconds(20);

// What the technician is told while the window in front on the agent's desktop is one that the
// input does not reach.
inline constexpr std::string_view kElevatedText =
    "la ventana activa es de administrador: el control no llega";

// What the agent told the console; delivered in the order it arrived.
struct SessionEvent {
  // kControl: the control was granted or withdrawn; kElevated: the window in front on the
  // agent's desktop became one that the input does not reach (an administrator's) or stopped
  // being one (State.Elevated says which); kState: any change of the state report (control,
  // local lock, clipboard sharing, elevated window), after the kControl and kElevated it may bring.
  // kCursor: the agent's pointer moved or was shown or hidden. kPointer: the pointer's shape
  // changed. kFile: a file transfer's news (File says which). kListing: the agent's answer to a
  // folder listing request (Listing: a listing or a refusal).
  enum Kind {
    kGrant,
    kRevoked,
    kClipboard,
    kControl,
    kElevated,
    kMonitors,
    kState,
    kCursor,
    kPointer,
    kFile,
    kListing
  };
  Kind Type = kControl;
  std::string Text;             // grant: 32 hex digits; clipboard: the text
  bool Allowed = false;         // control
  input::StateReport State;     // state, elevated
  input::MonitorList Monitors;  // monitors
  input::Cursor Cursor;         // cursor
  transfer::Event File;         // file
  transfer::ListMsg Listing;    // listing
  pointer::ShapePtr Pointer;    // pointer
};
using EventFn = std::function<void(const SessionEvent&)>;

struct JoinOptions {
  std::string Server;  // wss://host:port/ws
  std::string Name;    // the technician's name shown to the person
  // Support code, digits (spaces are removed); with Key, also the name of one of the
  // technician's unattended computers.
  std::string Code;
  // Empty, a reconnect grant's identifier or an unattended token; with Key and no Auth, the
  // key's join token for the code.
  std::string Auth;
  // What the link's first payload proves (link_proof.h): the key that signed an unattended token
  // signs the link's transcript too; a reconnect grant's secret proves itself there. The key
  // also signs in to the server before the join (identity.h).
  std::optional<unattended::PrivateKey> Key;
  std::optional<std::array<uint8_t, 16>> Grant;
  signal::Settings Signal;
  transport::Options Link;                         // ForceRelay, Logf, test sockets…
  std::function<void(std::string_view)> Progress;  // one line per step while joining
  // When set, complete tiles go there undecoded (see VideoReceiver); it must outlive the session.
  video::TileSink* Tiles = nullptr;
};

struct Stats {
  video::VideoStats Video;
  double FPS = 0;   // over the last second
  double Kbps = 0;  // video payload bits over the last second
  double LossPct = 0;
  std::optional<core::Duration> RTT;  // last ping's
  uint32_t InputSent = 0, InputAcked = 0;
};

// Tasks (started by Start, stopped and joined by Close or the destructor): the dispatcher (the
// link's only receiver), the ticker (video control payloads, input resends, statistics), the
// clipboard's sender loop, the watcher of the session's end, and the loops of the file transfer
// and of the folder listing. Every public operation may be
// called from any thread. Lock order: the session's mutex, then nothing: it guards only the
// reports, the grant and the statistics window, and no send or callback runs with it held. The
// video receiver, input sender and clipboard carry their own locks. Events are delivered on the
// dispatcher task.
class Session {
 public:
  // Dials the server, joins, waits for the agent's answer and sets up the link.
  static core::Result<std::unique_ptr<Session>> Join(const core::Context& ctx, JoinOptions opts,
                                                     EventFn onEvent);
  // Runs a session over an established link; sig (may be null) carries the session's end.
  // first, when given, is handled before anything the link receives.
  static std::unique_ptr<Session> Start(std::unique_ptr<transport::Conn> conn,
                                        std::unique_ptr<signal::Signal> sig, EventFn onEvent,
                                        video::TileSink* tiles = nullptr,
                                        std::optional<std::vector<uint8_t>> first = std::nullopt);
  // Start, after proving the join inside the link with proof when there is one (ProveLink): a
  // refused proof closes the link and the signalling connection and fails.
  static core::Result<std::unique_ptr<Session>> StartProven(const core::Context& ctx,
                                                            std::unique_ptr<transport::Conn> conn,
                                                            std::unique_ptr<signal::Signal> sig,
                                                            EventFn onEvent, video::TileSink* tiles,
                                                            std::span<const uint8_t> proof);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string VerificationCode() const { return conn_->VerificationCode(); }
  std::string Mode() const { return conn_->Mode(); }

  // Input. Coordinates are picture pixels at full resolution; buttons take the last position.
  core::Status Move(int x, int y);
  core::Status Button(input::Button b, bool down);
  core::Status Click(input::Button b);
  core::Status Wheel(int dx, int dy);
  // Keys by the key table's names ("KeyA", "ShiftLeft"); ErrUnknownKey for any other name.
  core::Status Key(std::string_view name, bool down);
  core::Status KeyPress(std::string_view name);
  core::Status Type(std::string_view text);
  // True when every input batch sent has been acknowledged.
  bool InputIdle() const { return input_->Idle(); }

  // Sends clipboard text; done (optional) tells whether every chunk was acknowledged.
  void SendClipboard(std::string text, input::ClipSync::DoneFn done = nullptr);

  std::optional<input::MonitorList> Monitors() const;
  // −1 for the whole desktop; with a known list, an index not in it is ErrNoMonitor.
  core::Status SelectMonitor(int index);
  std::optional<input::StateReport> Control() const;
  std::optional<input::Cursor> Cursor() const;
  // The pointer's shape shown now; null until the agent sent one.
  pointer::ShapePtr Pointer() const { return pointer_->Current(); }
  // The reconnect secret of the last grant (32 lower-case hex digits), empty after a withdrawal.
  // A later join presents its identifier (GrantAuth) and proves it inside the link.
  std::string Grant() const;

  // One "ping" probe; the round-trip time or ErrNoPong when ctx ends first. One at a time.
  core::Result<core::Duration> Ping(const core::Context& ctx);
  Stats GetStats() const;

  // Waits until every tile of the current picture has been drawn at least once, then copies it
  // (an empty picture when tiles go to a TileSink). withPointer draws the pointer's shape at its
  // position when both are known and the pointer is shown.
  core::Result<capture::RGBA> Screenshot(const core::Context& ctx, bool withPointer = false);
  video::VideoReceiver& Video() { return *video_; }
  // The optional channels the agent speaks; none until its announcement arrived (an agent that
  // knows no capabilities never sends one).
  std::optional<uint32_t> PeerChannels() const;

  // File transfer, only with an agent that announced it (ErrNoFiles otherwise; ctx bounds the
  // wait for its announcement). Fetched files are saved in the folder given to SetFilesFolder
  // (the working folder until then). One transfer at a time.
  core::Result<uint32_t> SendFile(const core::Context& ctx, const std::filesystem::path& path);
  core::Result<uint32_t> FetchFile(const core::Context& ctx, std::string_view path);
  core::Status CancelFile();
  void SetFilesFolder(std::filesystem::path dir);
  // Asks the agent for the listing of its folder at path (empty: the starting places), only of
  // an agent that announced the listing (ErrNoListing otherwise; ctx bounds the wait for its
  // announcement); its id. The answer comes as a kListing event with that id.
  core::Result<uint32_t> ListFolder(const core::Context& ctx, std::string_view path);

  // Fires when the session ends by itself (the link closed, the server ended it) or by Close.
  core::Event Done() const { return done_; }
  std::string EndReason() const;
  // Ends the session: "end" to the server, close packets to the agent, tasks joined. Repeatable.
  void Close(std::string reason = "quit");

 private:
  Session(std::unique_ptr<transport::Conn> conn, std::unique_ptr<signal::Signal> sig,
          EventFn onEvent, video::TileSink* tiles);
  void start(std::optional<std::vector<uint8_t>> first);
  void dispatchLoop();
  void tickLoop();
  void watchLoop();
  void route(std::span<const uint8_t> p);
  void finish(std::string reason);
  core::Status sendEvents(std::vector<input::Event> ev);
  core::Status filesReady(const core::Context& ctx);
  // Waits for the agent's announcement; missing when it lacks bit or never announces.
  core::Status channelReady(const core::Context& ctx, uint32_t bit, const core::Error& missing);

  std::unique_ptr<transport::Conn> conn_;
  std::unique_ptr<signal::Signal> sig_;
  EventFn onEvent_;
  std::unique_ptr<video::VideoReceiver> video_;
  std::unique_ptr<input::InputSender> input_;
  std::unique_ptr<input::ClipSync> clip_;
  std::unique_ptr<channel::Capabilities> caps_;
  std::unique_ptr<transfer::Files> files_;
  std::unique_ptr<transfer::Lists> lists_;
  std::unique_ptr<pointer::Receiver> pointer_;
  core::Context ctx_ = core::Context::Background().WithCancel();
  core::Event done_;
  core::Chan<bool> drawn_{1};  // a frame end arrived
  core::Chan<std::pair<uint64_t, core::TimePoint>> pongs_{16};
  std::atomic<uint64_t> pingSeq_{0};

  mutable std::mutex mu_;
  std::string endReason_;
  std::optional<input::MonitorList> monitors_;
  std::optional<input::StateReport> state_;
  std::optional<input::Cursor> cursor_;
  std::string grant_;
  std::filesystem::path filesDir_ = ".";
  int lastX_ = 0, lastY_ = 0;
  std::optional<core::Duration> rtt_;
  core::TimePoint winStart_{};
  video::VideoStats winVideo_{};
  double fps_ = 0, kbps_ = 0;

  std::once_flag closeOnce_;
  std::jthread dispatcher_, ticker_, clipper_, watcher_, filer_, lister_;
};

// The digits of a support code typed with spaces ("123 456 789"); other characters are kept so
// that the server refuses them.
std::string NormalizeCode(std::string_view typed);

}  // namespace qd::tech

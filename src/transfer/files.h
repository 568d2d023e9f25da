// One session's file transfers, both ways, over two reliable channels of the link: the control
// channel carries offers, requests, answers and verdicts; the data channel the file's bytes. One
// transfer runs at a time; either end may cancel it. Received files go through Incoming, so only
// a whole file whose SHA-256 matched ever gets its final name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/reliable.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/payload_conn.h"
#include "transfer/store.h"
#include "transfer/wire.h"

namespace qd::transfer {

extern const core::Error ErrBusy;        // "archivo: ya hay una transferencia en curso"
extern const core::Error ErrNoTransfer;  // "archivo: no hay ninguna transferencia en curso"

// Data messages queued on the data channel ahead of the one being sent.
inline constexpr int kDataAhead = 3;

struct Event {
  enum Kind {
    kOffered,    // the peer offers a file: answer with Answer(ID, yes)
    kRequested,  // the peer asks for the file at Name (a path): answer with Answer(ID, yes)
    kStarted,    // the bytes begin to flow (Outgoing says which way)
    kRefused,    // Reason, Text
    kProgress,   // Bytes of Total
    kDone,       // Text: where the file was kept (the receiver's path; the sender: the name the
                 // receiver reported); Hash
    kCancelled,  // ByPeer says by whom
    kFailed,     // Text
  };
  Kind Type = kFailed;
  uint32_t ID = 0;
  bool Outgoing = false;  // this end sends the bytes
  std::string Name;       // the file's name as offered (its path for kRequested)
  uint64_t Bytes = 0, Total = 0;
  Refusal Reason = Refusal::kOther;
  std::string Text;
  bool ByPeer = false;
  Digest Hash{};
};
using EventFn = std::function<void(const Event&)>;

struct FilesOptions {
  // Where accepted files land; asked when a file is accepted (so that a missing folder is made
  // only when needed). Required.
  std::function<core::Result<std::filesystem::path>()> Folder;
  uint64_t MaxSize = 0;  // ≤ 0: kDefaultMaxSize
  EventFn OnEvent;       // called outside the lock, on the dispatcher's, Run's or Answer's task
  core::Duration ProgressEvery = std::chrono::milliseconds(500);
  // Told the payload bytes of every data chunk sent, so that the video's rate control can count
  // them; may be absent.
  std::function<void(size_t)> Spent;
  channel::ReliableOptions Data{};  // kinds filled in; tests may shorten the timings
  core::Clock* Clock = nullptr;     // the system clock when absent

  void defaults();
};

// Thread-safe: one mutex guards the transfer's state, taken for each public operation; no
// payload is sent and no event delivered with it held (the reliable channels only queue under
// it). Handle is called by the payload dispatcher, Run on a task of the owner's; the others from
// any task. Destroying the object (after Run returned) throws away a partly received file.
class Files {
 public:
  // conn must outlive the object.
  Files(core::PayloadConn& conn, FilesOptions opt);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Takes one payload of the four transfer kinds; anything else is ignored.
  void Handle(std::span<const uint8_t> payload);
  // The channels' sending loops and the reader of an outgoing file, until the context ends.
  void Run(const core::Context& ctx);

  // Offers the local file at path to the peer; its id. ErrBusy while a transfer runs.
  core::Result<uint32_t> Send(const std::filesystem::path& path);
  // Asks the peer for its file at path (UTF-8); its id.
  core::Result<uint32_t> Fetch(std::string_view path);
  // The local answer to kOffered or kRequested: yes takes the file (after the size and space
  // checks) or sends it; no refuses it as the person's refusal. Ignored for any other id.
  void Answer(uint32_t id, bool yes);
  // Stops the running transfer and tells the peer; ErrNoTransfer when none runs.
  core::Status Cancel();
  bool Active() const;

  // One pass of Run at the clock's time: the file's next blocks, then both channels' sending.
  core::Status pump();

 private:
  enum class phase { kAsking, kWaitingPeer, kRunning, kEnding };
  struct active {
    uint32_t id = 0;
    bool outgoing = false;
    bool requested = false;  // started by a fetch
    phase at = phase::kAsking;
    std::string name;  // offered name (or requested path while asking)
    uint64_t size = 0;
    uint64_t bytes = 0;  // acknowledged (outgoing) or written (incoming)
    std::optional<core::TimePoint> lastProgress;
    // Outgoing.
    std::filesystem::path src;
    std::unique_ptr<std::ifstream> file;
    std::unique_ptr<Sha256> hash;
    Digest digest{};  // of the bytes sent, once all were read
    uint64_t read = 0;
    int inFlight = 0;
    // Incoming.
    std::unique_ptr<Incoming> in;
  };
  struct outbox {
    std::vector<Msg> control;
    std::vector<Event> events;
  };
  // A local file opened to be sent.
  struct source {
    uint64_t size = 0;
    std::unique_ptr<std::ifstream> file;
    std::string name;  // UTF-8, the last part of its path
  };
  static core::Result<source> openSource(const std::filesystem::path& path);
  // Starts a transfer of this end under a new id: fill sets it up (the lock held); ErrBusy while
  // one runs.
  core::Result<uint32_t> start(const std::function<void(outbox&)>& fill);
  // Makes the running transfer the sending of src and queues its offer.
  void offer(source src, outbox& box);

  void deliver(std::string msg);
  void handle(const Msg& m, outbox& box);
  void onOffer(const Msg& m, outbox& box);
  void onFetch(const Msg& m, outbox& box);
  void onAccept(const Msg& m, outbox& box);
  void onData(const Msg& m, outbox& box);
  void onEnd(const Msg& m, outbox& box);
  void onClosing(const Msg& m, outbox& box);
  // Ends the transfer as refused, telling the peer when tellPeer.
  void refuse(Refusal why, std::string text, bool tellPeer, outbox& box);
  void openIncoming(outbox& box);
  void provide(outbox& box);
  void fail(std::string text, bool tellPeer, outbox& box);
  void finish();
  Event event(Event::Kind k) const;
  void progress(outbox& box, bool force);
  void feed(outbox& box, std::vector<Msg>& data);
  bool feeding();  // a file is being sent: its blocks are fed
  void feedPass();
  void dataSent(uint32_t id, size_t n, bool ok);
  void flush(outbox& box, std::vector<Msg> data = {});
  uint32_t newID();

  class countingConn;
  core::PayloadConn& conn_;
  FilesOptions opt_;
  core::Clock& clock_;
  std::unique_ptr<countingConn> dataConn_;
  std::unique_ptr<channel::Reliable> control_, data_;
  core::Chan<int> wake_{1};

  mutable std::mutex mu_;
  std::optional<active> cur_;
  uint32_t nextID_ = 1;
};

}  // namespace qd::transfer

// The folder listing channel of a session, both ends: the console asks for a folder, the agent
// answers with its listing or a refusal once the local side allowed it. Requests and listings
// travel on one ordered reliable channel of their own (kinds 'L', 'M'), so that a listing of a
// megabyte never waits behind, nor holds up, a file's control messages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "channel/reliable.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/payload_conn.h"
#include "transfer/listing.h"

namespace qd::transfer {

// Requests of the peer waiting for the local answer or for their reading, at most; more are
// refused at once.
inline constexpr size_t kMaxListWaiting = 8;

struct ListsOptions {
  // The serving end: a request arrived; answer it with Answer(id, allowed). Called outside the
  // lock, on the dispatcher's task. Absent: every request is refused.
  std::function<void(uint32_t id)> OnRequest;
  // The asking end: a listing or a refusal arrived (Type kFolder or kRefused). On the
  // dispatcher's task.
  std::function<void(const ListMsg&)> OnAnswer;
  size_t MaxEntries = 0;               // ≤ 0: kMaxListEntries
  channel::ReliableOptions Channel{};  // kinds and limits filled in; tests may shorten timings

  void defaults();
};

// Thread-safe: one mutex guards the waiting requests; nothing is sent and no callback runs with
// it held. Handle is called by the payload dispatcher, Run on a task of the owner's (it also
// reads the allowed folders, so a slow disk never holds up the dispatcher), the others from any
// task.
class Lists {
 public:
  // conn must outlive the object.
  Lists(core::PayloadConn& conn, ListsOptions opt);
  ~Lists();
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;

  // Takes one payload of the two listing kinds; anything else is ignored.
  void Handle(std::span<const uint8_t> payload);
  // The channel's sending loop and the reading of allowed folders, until the context ends.
  void Run(const core::Context& ctx);

  // Asks the peer for the folder at path (UTF-8, absolute; empty: the starting places); its id.
  core::Result<uint32_t> Request(std::string_view path);
  // The local answer to a request: allowed reads the folder (on Run's task) and sends its
  // listing or why it cannot; not allowed refuses it as the person's refusal. Ignored for an id
  // that is not waiting.
  void Answer(uint32_t id, bool allowed);

  // Reads the allowed folders and sends their answers; Run calls it.
  void serve();

 private:
  void deliver(std::string bytes);
  void send(const ListMsg& m);
  void refuse(uint32_t id, ListRefusal why, std::string text);

  ListsOptions opt_;
  std::unique_ptr<channel::Reliable> ch_;
  core::Chan<int> wake_{1};

  std::mutex mu_;
  std::map<uint32_t, std::string> asking_;              // waiting for the local answer
  std::deque<std::pair<uint32_t, std::string>> ready_;  // allowed, waiting to be read
  uint32_t nextID_ = 1;
};

}  // namespace qd::transfer

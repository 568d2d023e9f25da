// The folder listing channel: requests, the local answer, the reading and the listings.
#include "transfer/lists.h"

#include <thread>

#include "core/payload_kinds.h"
#include "core/select.h"
#include "core/utf8.h"

namespace qd::transfer {

namespace {

// Serves folder listings to the peer and asks the peer for its own. A peer's request reaches
// deliver through the reliable channel, waits in asking_ for Answer, and if allowed moves to
// ready_, from where Run's task reads the folder and sends the listing; replies to this end's
// Request go to OnAnswer. The mutex guards both queues and the next id, and is released before a
// message is sent, a callback called or a folder read. Allowed requests are read only while Run is
// running.
ListMsg refusal(uint32_t id, ListRefusal why, std::string text) {
  ListMsg m;
  m.Type = ListType::kRefused;
  m.ID = id;
  m.Reason = why;
  m.Text = std::move(text);
  return m;
}

ListRefusal refusalOf(const core::Error& e) {
  if (core::Is(e, ErrNotFolder)) return ListRefusal::kNotFolder;
  if (core::Is(e, ErrUnreadable)) return ListRefusal::kUnreadable;
  return ListRefusal::kOther;
}

}  // namespace

// Only MaxEntries and MaxQueued respect the caller's value; the kinds, message size and ordering
// are overwritten.
void ListsOptions::defaults() {
  if (MaxEntries == 0) MaxEntries = kMaxListEntries;
  Channel.ChunkKind = core::kinds::ListChunk;
  Channel.AckKind = core::kinds::ListAck;
  Channel.MaxMessage = kMaxListMessage;
  Channel.Ordered = true;
  if (Channel.MaxQueued <= 0) Channel.MaxQueued = static_cast<int>(2 * kMaxListWaiting);
}

// The defaults are filled while opt_ is initialised, because the channel is built from
// opt_.Channel.
Lists::Lists(core::PayloadConn& conn, ListsOptions opt)
    : opt_([&] {
        opt.defaults();
        return std::move(opt);
      }()) {
  ch_ = std::make_unique<channel::Reliable>(conn, opt_.Channel,
                                            [this](std::string m) { deliver(std::move(m)); });
}

// Reset by hand so that the channel goes while the mutex and queues used by deliver still exist,
// whatever the order of the members.
Lists::~Lists() { ch_.reset(); }  // its notifier tasks may still call back into this object

void Lists::Handle(std::span<const uint8_t> p) {
  if (!p.empty() && (p[0] == core::kinds::ListChunk || p[0] == core::kinds::ListAck)) {
    ch_->Handle(p);
  }
}

void Lists::send(const ListMsg& m) { (void)ch_->Send(MarshalList(m)); }

void Lists::refuse(uint32_t id, ListRefusal why, std::string text) {
  send(refusal(id, why, std::move(text)));
}

void Lists::deliver(std::string bytes) {
  auto m = ParseList(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!m) return;  // malformed: dropped
  if (m->Type != ListType::kRequest) {
    if (opt_.OnAnswer) opt_.OnAnswer(*m);
    return;
  }
  if (!opt_.OnRequest) {
    refuse(m->ID, ListRefusal::kOther, "carpeta: este extremo no muestra carpetas");
    return;
  }
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (asking_.contains(m->ID)) return;  // a repeat of a waiting request
    // Requests awaiting an answer and those allowed but not yet read share one limit; the one
    // being read no longer counts.
    if (asking_.size() + ready_.size() < kMaxListWaiting) {
      asking_.emplace(m->ID, std::move(m->Path));
      taken = true;
    }
  }
  if (!taken) {
    refuse(m->ID, ListRefusal::kOther, "carpeta: demasiadas peticiones pendientes");
    return;
  }
  // Called with the request already stored and the lock released, so the callback may call Answer
  // at once.
  opt_.OnRequest(m->ID);
}

void Lists::Answer(uint32_t id, bool allowed) {
  {
    std::lock_guard lock(mu_);
    auto it = asking_.find(id);
    // An unknown id, or one already answered, does nothing.
    if (it == asking_.end()) return;
    if (allowed) ready_.emplace_back(id, std::move(it->second));
    asking_.erase(it);
  }
  if (!allowed) {
    refuse(id, ListRefusal::kPerson, "");
    return;
  }
  (void)wake_.TrySend(1);
}

core::Result<uint32_t> Lists::Request(std::string_view path) {
  if (path.size() > kMaxListPath || !core::ValidUTF8(path)) {
    return core::Fail(core::Error("carpeta: ruta no válida"));
  }
  ListMsg m;
  m.Type = ListType::kRequest;
  m.Path = std::string(path);
  {
    std::lock_guard lock(mu_);
    m.ID = nextID_++;
    // Skips 0 when the counter wraps, as ParseList refuses that id: 4294967295 is followed by 1.
    if (nextID_ == 0) nextID_ = 1;
  }
  if (!ch_->Send(MarshalList(m))) {
    return core::Fail(core::Error("carpeta: demasiadas peticiones pendientes"));
  }
  return m.ID;
}

// Empties the queue on each call, since one wake may stand for several answers: Answer ignores a
// TrySend that fails.
void Lists::serve() {
  for (;;) {
    std::pair<uint32_t, std::string> next;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return;
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    auto listing = ReadFolder(next.second, opt_.MaxEntries);
    if (!listing) {
      refuse(next.first, refusalOf(listing.error()), listing.error().Message());
      continue;
    }
    ListMsg m;
    m.Type = ListType::kFolder;
    m.ID = next.first;
    m.List = std::move(*listing);
    send(m);
  }
}

void Lists::Run(const core::Context& ctx) {
  std::jthread ch([&] { (void)ch_->Run(ctx); });
  for (;;) {
    core::EventCase done(ctx.Done());
    core::Chan<int>::RecvCase woken(wake_);
    // Index 0 is the context's end. It is looked at between passes of serve, and returning joins
    // the channel's thread, which runs on the same context.
    if (core::Select({&done, &woken}) == 0) return;
    serve();
  }
}

}  // namespace qd::transfer

// The reliable channel: chunked sending with a window and resends, reassembly with ids.
#include "channel/reliable.h"

#include <algorithm>
#include <utility>

#include "core/bytes.h"
#include "core/payload_kinds.h"
#include "core/select.h"

namespace qd::channel {
namespace {

// Data bytes a chunk carries within the link's payload limit; 0 when the header alone fills it.
size_t chunkSize(int maxPayload) {
  // A limit of 1200 gives 1191 data bytes; a limit of 9 or less gives 0 instead of wrapping round,
  // and Send then refuses every message. The value is positive here because the options were
  // completed first.
  const auto limit = static_cast<size_t>(maxPayload);
  return limit > kChunkHeader ? limit - kChunkHeader : 0;
}

}  // namespace

void ReliableOptions::defaults() {
  if (MaxPayload <= 0) MaxPayload = static_cast<int>(core::kMaxPayload);
  if (MaxMessage == 0) MaxMessage = kDefaultMaxMessage;
  // A count out of range falls back to the default rather than to the nearest bound: 70000 becomes
  // 1024. Index and count travel in 16 bits, hence 65535.
  if (MaxChunks <= 0 || MaxChunks > 65535) MaxChunks = kDefaultMaxChunks;
  if (MaxQueued <= 0) MaxQueued = kDefaultMaxQueued;
  if (Window <= 0) Window = kDefaultWindow;
  if (Resend <= core::Duration::zero()) Resend = kDefaultResend;
  if (GiveUp <= core::Duration::zero()) GiveUp = kDefaultGiveUp;
  if (Tick <= core::Duration::zero()) Tick = kDefaultTick;
  // Without order a new message replaces the old one, so there is nothing to run ahead of. The
  // upper bound of 255 exists because the number travels in one byte of the acknowledgement.
  if (Ahead <= 0 || !Ordered) Ahead = 1;
  Ahead = std::min(Ahead, 255);
}

namespace {
// Completing a copy lets opt_ be const and ready before chunk_ and most_, which are computed from
// it.
ReliableOptions completed(ReliableOptions o) {
  o.defaults();
  return o;
}
}  // namespace

// The members are initialised in declaration order: opt_, then chunk_, then most_. With 100-byte
// payloads and 1024 chunks, most_ is 91 × 1024 = 93184 bytes, below the default MaxMessage.
Reliable::Reliable(core::PayloadConn& conn, ReliableOptions opt, DeliverFn deliver,
                   core::Clock& clock)
    : conn_(conn),
      opt_(completed(opt)),
      chunk_(chunkSize(opt_.MaxPayload)),
      most_(std::min(opt_.MaxMessage, chunk_ * static_cast<size_t>(opt_.MaxChunks))),
      deliver_(std::move(deliver)),
      clock_(clock) {}

Reliable::~Reliable() {
  std::list<notifier> pending;
  {
    // The list is taken out under the lock but joined outside it, since a callback still running
    // that reached notifyLater would otherwise deadlock on notifyMu_.
    std::lock_guard lock(notifyMu_);
    pending.swap(notifiers_);
  }
  pending.clear();  // joins
}

// One slot is enough: if it is full, a wake-up is already pending and the coming pass sees the new
// state too.
void Reliable::wake() { (void)wake_.TrySend(1); }

void Reliable::notifyLater(DoneFn done) {
  std::lock_guard lock(notifyMu_);
  // Tasks that have finished are joined and dropped here, so the list does not grow with each
  // superseded message. The flag is set as a task's last act, so these joins do not wait for a
  // callback.
  notifiers_.remove_if([](const notifier& n) { return n.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  notifiers_.push_back({std::jthread([done = std::move(done), finished] {
                          done(false);
                          finished->store(true);
                        }),
                        finished});
}

Reliable::outMsg Reliable::cut(std::string msg, DoneFn done) const {
  outMsg o;
  // The parts are views into this string. Holding it through a pointer keeps them valid when the
  // outMsg moves between queues; a short string moved by value would take its characters
  // elsewhere.
  o.data = std::make_shared<const std::string>(std::move(msg));
  std::string_view rest = *o.data;
  // Strictly greater, so an exact multiple gets no empty tail: with 1191-byte chunks, 2382 bytes
  // make two parts and 2383 make three. A chunk_ of 0 would loop forever; Send rules it out
  // beforehand.
  while (rest.size() > chunk_) {
    o.parts.push_back(rest.substr(0, chunk_));
    rest.remove_prefix(chunk_);
  }
  o.parts.push_back(rest);  // the last chunk; the only, empty one for an empty message
  o.acked.assign(o.parts.size(), false);
  o.sent.assign(o.parts.size(), std::nullopt);
  o.remaining = o.parts.size();
  o.done = std::move(done);
  return o;
}

bool Reliable::Send(std::string msg, DoneFn done) {
  if (chunk_ == 0 || msg.size() > most_) {  // no chunk fits the link, or too many chunks
    if (done) notifyLater(std::move(done));
    return false;
  }
  outMsg o = cut(std::move(msg), std::move(done));
  DoneFn superseded;
  bool taken = true;
  {
    std::lock_guard lock(mu_);
    if (opt_.Ordered) {
      // Only waiting messages count towards the limit, not those already in out_.
      if (queued_.size() >= static_cast<size_t>(opt_.MaxQueued)) {
        superseded = std::move(o.done);  // refused: told like a superseded one
        taken = false;
      } else {
        queued_.push_back(std::move(o));
        if (out_.empty()) startNext(clock_.Now());
      }
    } else {
      // The replaced message's callback is saved before out_ is cleared. Late acknowledgements for
      // it then find no matching id and are ignored.
      if (!out_.empty() && out_.front().done) superseded = std::move(out_.front().done);
      out_.clear();
      queued_.clear();
      queued_.push_back(std::move(o));
      startNext(clock_.Now());
    }
  }
  if (superseded) notifyLater(std::move(superseded));
  if (taken) wake();
  return taken;
}

void Reliable::startNext(core::TimePoint now) {
  if (queued_.empty()) return;
  out_.push_back(std::move(queued_.front()));
  queued_.pop_front();
  // The id and the start time are given on leaving the queue, not in Send. Ids therefore follow
  // sending order without gaps, and time spent waiting does not count towards GiveUp.
  out_.back().id = nextID_++;
  out_.back().started = now;
}

size_t Reliable::ahead() const {
  // The peer is assumed to assemble one message until an acknowledgement says more. With Ahead 4
  // and a peer announcing 2, two ids may be open.
  return static_cast<size_t>(std::max(1, std::min(opt_.Ahead, peerAhead_)));
}

std::vector<Reliable::DoneFn> Reliable::expire(core::TimePoint now) {
  std::vector<DoneFn> expired;
  for (auto it = out_.begin(); it != out_.end();) {
    // The age runs from the message's start, whatever progress it has made; a message with a
    // single chunk missing is given up too.
    if (now - it->started > opt_.GiveUp) {
      if (it->done) expired.push_back(std::move(it->done));
      it = out_.erase(it);
    } else {
      ++it;
    }
  }
  if (out_.empty()) startNext(now);
  return expired;
}

std::vector<uint8_t> Reliable::packet(const outMsg& o, size_t j) const {
  std::vector<uint8_t> p;
  p.reserve(kChunkHeader + o.parts[j].size());
  // Both 16-bit casts are lossless: most_ keeps a message within MaxChunks parts, which is at most
  // 65535.
  core::ByteWriter(p)
      .U8(opt_.ChunkKind)
      .U32(o.id)
      .U16(static_cast<uint16_t>(j))
      .U16(static_cast<uint16_t>(o.parts.size()))
      .Text(o.parts[j]);
  return p;
}

core::Status Reliable::pump() {
  std::vector<std::vector<uint8_t>> batch;
  std::vector<DoneFn> expired;
  {
    std::lock_guard lock(mu_);
    const core::TimePoint now = clock_.Now();
    expired = expire(now);
    // A chunk sent less than Resend ago is taken to be still travelling. Once that time is up it
    // stops filling the window and becomes due again.
    const auto live = [&](const outMsg& o, size_t j) {
      return o.sent[j] && now - *o.sent[j] < opt_.Resend;
    };
    int inFlight = 0;
    // Chunks from earlier passes are counted first: with a window of 32 and 30 still travelling,
    // this pass sends at most two.
    for (const outMsg& o : out_) {
      for (size_t j = 0; j < o.parts.size(); ++j) inFlight += !o.acked[j] && live(o, j);
    }
    // Oldest message first; the next one starts once every chunk of the last has left, within
    // Ahead ids of the oldest unfinished one (the receiver holds no message further ahead).
    for (size_t m = 0; inFlight < opt_.Window; ++m) {
      if (m == out_.size()) {
        if (out_.empty()) break;
        const bool allSent = std::all_of(out_.back().sent.begin(), out_.back().sent.end(),
                                         [](const auto& t) { return t.has_value(); });
        // The distance is measured in ids, not in out_.size(), because a later message may finish
        // first. With the oldest at 5, the next id 7 and two allowed, 7 − 5 = 2 stops it even if 6
        // is already done.
        if (nextID_ - out_.front().id >= ahead() || queued_.empty() || !allSent) break;
        startNext(now);
      }
      outMsg& o = out_[m];
      for (size_t j = 0; j < o.parts.size() && inFlight < opt_.Window; ++j) {
        if (o.acked[j] || live(o, j)) continue;
        // Marked under the lock although the sending happens after it, so a concurrent pass does
        // not pick the same chunk.
        o.sent[j] = now;
        batch.push_back(packet(o, j));
        ++inFlight;
      }
    }
  }
  if (!expired.empty()) {
    for (auto& done : expired) done(false);
    wake();  // the next queued message starts on the next pass
  }
  for (const auto& p : batch) {
    // The rest of the batch stays marked as sent; if passes continue after an error, those chunks
    // go out again once Resend has elapsed.
    if (auto st = conn_.Send(p); !st) return st;
  }
  return {};
}

core::Error Reliable::Run(const core::Context& ctx) {
  core::TimePoint next = core::SteadyClock::now() + opt_.Tick;
  for (;;) {
    core::EventCase done(ctx.Done());
    core::Chan<int>::RecvCase woken(wake_);
    // With nothing to send only Send wakes the loop (every Send does); the beat resumes from it.
    if (!sending()) {
      if (core::Select({&done, &woken}) == 0) return ctx.Err();
      next = core::SteadyClock::now() + opt_.Tick;
      if (auto st = pump(); !st) return st.error();
      continue;
    }
    core::TimerCase tick = core::TimerCase::At(next);
    size_t which = core::Select({&done, &woken, &tick});
    if (which == 0) return ctx.Err();
    if (which == 2) {
      next += opt_.Tick;
      // Missed beats are skipped, not made up in a burst. With a 50 ms tick due at 100 and the
      // loop back at 180, 150 has already passed, so the next beat is at 230.
      if (const auto now = core::SteadyClock::now(); next <= now) next = now + opt_.Tick;
    }
    if (auto st = pump(); !st) return st.error();
  }
}

void Reliable::Handle(std::span<const uint8_t> payload) {
  // An acknowledgement is the shorter of the two, so this makes the kind byte and its fields
  // readable. A chunk of exactly nine bytes is valid and carries no data.
  if (payload.size() < kAckSize) return;
  if (payload[0] == opt_.AckKind) {
    handleAck(payload);
  } else if (payload[0] == opt_.ChunkKind && payload.size() >= kChunkHeader) {
    handleChunk(payload);
  }
}

void Reliable::handleAck(std::span<const uint8_t> payload) {
  const uint32_t id = core::GetU32(payload.data() + 1);
  const uint16_t index = core::GetU16(payload.data() + 5);
  DoneFn complete;
  {
    std::lock_guard lock(mu_);
    // The extra byte is read before the id is looked up, so even a repeated acknowledgement
    // updates the peer's number. A zero counts as one.
    if (payload.size() > kAckSize) peerAhead_ = std::max<int>(1, payload[kAckSize]);
    auto o = std::find_if(out_.begin(), out_.end(), [&](const outMsg& m) { return m.id == id; });
    // A repeated acknowledgement stops here; counting it twice would bring remaining to zero with
    // chunks still missing.
    if (o == out_.end() || index >= o->parts.size() || o->acked[index]) return;
    o->acked[index] = true;
    if (--o->remaining == 0) {
      complete = std::move(o->done);
      out_.erase(o);
      if (out_.empty()) startNext(clock_.Now());
    }
  }
  if (complete) complete(true);
  // The acknowledged chunk has freed a place in the window, and waking the loop fills it without
  // waiting for the next tick.
  wake();
}

void Reliable::handleChunk(std::span<const uint8_t> payload) {
  const uint16_t count = core::GetU16(payload.data() + 7);
  const uint16_t index = core::GetU16(payload.data() + 5);
  // Malformed numbering is dropped unacknowledged. Past this check index is below count, which
  // assemble relies on when it uses index as a slot.
  if (count == 0 || count > opt_.MaxChunks || index >= count) return;

  // Acknowledged before anything else, repeats and stale messages included, so that the other
  // side stops resending; a failed acknowledgement is simply answered again on the resend.
  std::vector<uint8_t> ack;
  ack.reserve(kAckSize + 1);
  core::ByteWriter w(ack);
  w.U8(opt_.AckKind).Bytes(payload.subspan(1, 4)).U16(index);
  // The byte is left out for a receiver that takes one message at a time; the sender's default of
  // one already describes it.
  if (opt_.Ahead > 1) w.U8(static_cast<uint8_t>(opt_.Ahead));
  (void)conn_.Send(ack);

  std::vector<std::string> ready;
  {
    std::lock_guard lock(mu_);
    ready = assemble(core::GetU32(payload.data() + 1), index, count, payload.subspan(kChunkHeader));
  }
  if (deliver_) {
    for (auto& m : ready) deliver_(std::move(m));
  }
}

std::vector<std::string> Reliable::assemble(uint32_t id, uint16_t index, uint16_t count,
                                            std::span<const uint8_t> data) {
  std::vector<std::string> ready;
  // Ids start at 1 and delivered_ at 0, so the first message passes and an id of 0 is dropped.
  if (id <= delivered_) return ready;
  const auto ahead = static_cast<uint32_t>(opt_.Ahead);
  // With delivered_ at 4 and Ahead 2, a chunk of message 8 moves delivered_ to 6. Messages 5 and 6
  // are lost, even one that is whole and waiting, while 7 and 8 can still be assembled.
  if (id - delivered_ > ahead) {
    // Past what this end assembles at once: the unfinished messages before it are thrown away.
    delivered_ = id - ahead;
    in_.erase(in_.begin(), in_.upper_bound(delivered_));
  }
  auto [it, fresh] = in_.try_emplace(id);
  inMsg& in = it->second;
  if (fresh) {
    in.id = id;
    in.parts.resize(count);
    in.filled.assign(count, false);
  }
  // A chunk whose count disagrees with the message's first one is ignored, as is a repeat;
  // otherwise have would count one slot twice.
  if (count != in.parts.size() || in.whole || in.filled[index]) return ready;
  in.filled[index] = true;
  ++in.have;
  if (!in.tooLong) {
    if (in.bytes + data.size() > opt_.MaxMessage) {
      // It can no longer be delivered: keep counting slots, hold no more data.
      in.tooLong = true;
      in.parts.assign(in.parts.size(), std::string());
      in.bytes = 0;
    } else {
      in.parts[index].assign(data.begin(), data.end());
      in.bytes += data.size();
    }
  }
  if (in.have == count && !in.tooLong) {
    std::string joined;
    // in.bytes keeps its value after joining, so incomingBytes still includes a whole message that
    // waits for an earlier one.
    joined.reserve(in.bytes);
    for (std::string& p : in.parts) {
      joined += p;
      p.clear();
    }
    in.whole = std::move(joined);
  }
  // Delivered in order: the next message's turn while it is whole (or over the limit).
  for (auto next = in_.find(delivered_ + 1);
       next != in_.end() && next->second.have == next->second.parts.size();
       next = in_.find(delivered_ + 1)) {
    // A message over the limit has no whole text and is skipped without a delivery, but delivered_
    // advances past it all the same.
    if (next->second.whole) ready.push_back(std::move(*next->second.whole));
    ++delivered_;
    in_.erase(next);
  }
  return ready;
}

size_t Reliable::incomingBytes() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, in] : in_) n += in.bytes;
  return n;
}

bool Reliable::sending() const {
  std::lock_guard lock(mu_);
  // Looking at out_ alone is enough: Send, expire and handleAck each start a queued message
  // whenever out_ is empty, so nothing waits in queued_ while out_ is empty.
  return !out_.empty();
}

}  // namespace qd::channel

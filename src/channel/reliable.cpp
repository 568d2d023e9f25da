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
  const auto limit = static_cast<size_t>(maxPayload);
  return limit > kChunkHeader ? limit - kChunkHeader : 0;
}

}  // namespace

void ReliableOptions::defaults() {
  if (MaxPayload <= 0) MaxPayload = static_cast<int>(core::kMaxPayload);
  if (MaxMessage == 0) MaxMessage = kDefaultMaxMessage;
  if (MaxChunks <= 0 || MaxChunks > 65535) MaxChunks = kDefaultMaxChunks;
  if (MaxQueued <= 0) MaxQueued = kDefaultMaxQueued;
  if (Window <= 0) Window = kDefaultWindow;
  if (Resend <= core::Duration::zero()) Resend = kDefaultResend;
  if (GiveUp <= core::Duration::zero()) GiveUp = kDefaultGiveUp;
  if (Tick <= core::Duration::zero()) Tick = kDefaultTick;
}

namespace {
ReliableOptions completed(ReliableOptions o) {
  o.defaults();
  return o;
}
}  // namespace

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
    std::lock_guard lock(notifyMu_);
    pending.swap(notifiers_);
  }
  pending.clear();  // joins
}

void Reliable::wake() { (void)wake_.TrySend(1); }

void Reliable::notifyLater(DoneFn done) {
  std::lock_guard lock(notifyMu_);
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
  o.data = std::make_shared<const std::string>(std::move(msg));
  std::string_view rest = *o.data;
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
      if (queued_.size() >= static_cast<size_t>(opt_.MaxQueued)) {
        superseded = std::move(o.done);  // refused: told like a superseded one
        taken = false;
      } else {
        queued_.push_back(std::move(o));
        if (!out_) startNext(clock_.Now());
      }
    } else {
      if (out_ && out_->done) superseded = std::move(out_->done);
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
  out_.reset();
  if (queued_.empty()) return;
  out_ = std::move(queued_.front());
  queued_.pop_front();
  out_->id = nextID_++;
  out_->started = now;
}

std::vector<uint8_t> Reliable::packet(const outMsg& o, size_t j) const {
  std::vector<uint8_t> p;
  p.reserve(kChunkHeader + o.parts[j].size());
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
  DoneFn expired;
  bool gaveUp = false;
  {
    std::lock_guard lock(mu_);
    if (!out_) return {};
    const core::TimePoint now = clock_.Now();
    if (now - out_->started > opt_.GiveUp) {
      expired = std::move(out_->done);
      startNext(now);
      gaveUp = true;
    } else {
      outMsg& o = *out_;
      int inFlight = 0;
      for (size_t j = 0; j < o.parts.size(); ++j) {
        if (!o.acked[j] && o.sent[j] && now - *o.sent[j] < opt_.Resend) ++inFlight;
      }
      for (size_t j = 0; j < o.parts.size() && inFlight < opt_.Window; ++j) {
        if (o.acked[j]) continue;
        if (o.sent[j] && now - *o.sent[j] < opt_.Resend) continue;
        o.sent[j] = now;
        batch.push_back(packet(o, j));
        ++inFlight;
      }
    }
  }
  if (gaveUp) {
    if (expired) expired(false);
    wake();  // the next queued message starts on the next pass
    return {};
  }
  for (const auto& p : batch) {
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
      if (const auto now = core::SteadyClock::now(); next <= now) next = now + opt_.Tick;
    }
    if (auto st = pump(); !st) return st.error();
  }
}

void Reliable::Handle(std::span<const uint8_t> payload) {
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
    if (!out_ || out_->id != id || index >= out_->parts.size() || out_->acked[index]) return;
    out_->acked[index] = true;
    if (--out_->remaining == 0) {
      complete = std::move(out_->done);
      startNext(clock_.Now());
    }
  }
  if (complete) complete(true);
  wake();
}

void Reliable::handleChunk(std::span<const uint8_t> payload) {
  const uint16_t count = core::GetU16(payload.data() + 7);
  const uint16_t index = core::GetU16(payload.data() + 5);
  if (count == 0 || count > opt_.MaxChunks || index >= count) return;

  // Acknowledged before anything else, repeats and stale messages included, so that the other
  // side stops resending; a failed acknowledgement is simply answered again on the resend.
  std::vector<uint8_t> ack;
  ack.reserve(kAckSize);
  core::ByteWriter(ack).U8(opt_.AckKind).Bytes(payload.subspan(1, 4)).U16(index);
  (void)conn_.Send(ack);

  const uint32_t id = core::GetU32(payload.data() + 1);
  std::span<const uint8_t> data = payload.subspan(kChunkHeader);
  std::optional<std::string> msg;
  {
    std::lock_guard lock(mu_);
    if (id <= delivered_) return;
    if (in_ && in_->id > id) return;
    if (!in_ || in_->id < id) {
      // A newer message: a partial older one is thrown away.
      in_.emplace(inMsg{});
      in_->id = id;
      in_->parts.resize(count);
      in_->filled.assign(count, false);
    }
    inMsg& in = *in_;
    if (count != in.parts.size() || in.filled[index]) return;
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
    if (in.have == count) {
      if (!in.tooLong) {
        std::string joined;
        joined.reserve(in.bytes);
        for (const std::string& p : in.parts) joined += p;
        msg = std::move(joined);
      }
      delivered_ = id;
      in_.reset();
    }
  }
  if (msg && deliver_) deliver_(std::move(*msg));
}

size_t Reliable::incomingBytes() const {
  std::lock_guard lock(mu_);
  return in_ ? in_->bytes : 0;
}

bool Reliable::sending() const {
  std::lock_guard lock(mu_);
  return out_.has_value();
}

}  // namespace qd::channel

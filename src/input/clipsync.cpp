// Clipboard synchronisation: chunked sending with a window and resends, reassembly with ids.
#include "input/clipsync.h"

#include <algorithm>
#include <utility>

#include "core/bytes.h"
#include "core/select.h"
#include "core/utf8.h"
#include "input/proto.h"

namespace qd::input {
namespace {

// Data bytes a chunk carries within the link's payload limit; 0 when the header alone fills it.
size_t chunkSize(int maxPayload) {
  if (maxPayload <= 0) maxPayload = kClipDefaultPayload;
  const auto limit = static_cast<size_t>(maxPayload);
  return limit > kClipHeader ? limit - kClipHeader : 0;
}

}  // namespace

std::string_view ValidPrefix(std::string_view s, size_t limit) {
  // Decoding the view cut at the limit makes a character split by the cut fail at its first
  // byte, so one pass finds the longest valid prefix.
  std::string_view v = s.substr(0, limit);
  size_t i = 0;
  while (i < v.size()) {
    if (static_cast<uint8_t>(v[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = core::DecodeRune(v, i, r);
    if (n == 1) break;
    i += n;
  }
  return v.substr(0, i);
}

ClipSync::ClipSync(Conn& conn, int maxPayload, DeliverFn deliver, core::Clock& clock)
    : conn_(conn), chunk_(chunkSize(maxPayload)), deliver_(std::move(deliver)), clock_(clock) {}

std::unique_ptr<ClipSync> NewClipSync(Conn& conn, int maxPayload, ClipSync::DeliverFn deliver,
                                      core::Clock& clock) {
  return std::make_unique<ClipSync>(conn, maxPayload, std::move(deliver), clock);
}

ClipSync::~ClipSync() {
  std::list<notifier> pending;
  {
    std::lock_guard lock(notifyMu_);
    pending.swap(notifiers_);
  }
  pending.clear();  // joins
}

void ClipSync::wake() { (void)wake_.TrySend(1); }

void ClipSync::notifyLater(DoneFn done) {
  std::lock_guard lock(notifyMu_);
  notifiers_.remove_if([](const notifier& n) { return n.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  notifiers_.push_back({std::jthread([done = std::move(done), finished] {
                          done(false);
                          finished->store(true);
                        }),
                        finished});
}

void ClipSync::Send(std::string text, DoneFn done) {
  if (chunk_ == 0) {  // no chunk fits the link: nothing can be sent
    if (done) notifyLater(std::move(done));
    return;
  }
  // The other side accepts at most kClipMaxChunks chunks, so a small limit cuts a long text.
  const size_t most = std::min(kClipMaxText, chunk_ * kClipMaxChunks);
  if (text.size() > most) text.resize(ValidPrefix(text, most).size());
  clipOut o;
  o.text = std::make_shared<const std::string>(std::move(text));
  std::string_view rest = *o.text;
  while (rest.size() > chunk_) {
    o.parts.push_back(rest.substr(0, chunk_));
    rest.remove_prefix(chunk_);
  }
  o.parts.push_back(rest);  // the last chunk; the only, empty one for an empty text
  o.acked.assign(o.parts.size(), false);
  o.sent.assign(o.parts.size(), std::nullopt);
  o.remaining = o.parts.size();
  o.done = std::move(done);

  DoneFn superseded;
  {
    std::lock_guard lock(mu_);
    if (out_ && out_->done) superseded = std::move(out_->done);
    o.id = nextID_++;
    o.started = clock_.Now();
    out_ = std::move(o);
  }
  if (superseded) notifyLater(std::move(superseded));
  wake();
}

std::vector<uint8_t> ClipSync::packet(const clipOut& o, size_t j) const {
  std::vector<uint8_t> p;
  p.reserve(kClipHeader + o.parts[j].size());
  core::ByteWriter(p)
      .U8(KindClipChunk)
      .U32(o.id)
      .U16(static_cast<uint16_t>(j))
      .U16(static_cast<uint16_t>(o.parts.size()))
      .Text(o.parts[j]);
  return p;
}

core::Status ClipSync::pump() {
  std::vector<std::vector<uint8_t>> batch;
  DoneFn expired;
  bool gaveUp = false;
  {
    std::lock_guard lock(mu_);
    if (!out_) return {};
    const core::TimePoint now = clock_.Now();
    if (now - out_->started > kClipGiveUp) {
      expired = std::move(out_->done);
      out_.reset();
      gaveUp = true;
    } else {
      clipOut& o = *out_;
      int inFlight = 0;
      for (size_t j = 0; j < o.parts.size(); ++j) {
        if (!o.acked[j] && o.sent[j] && now - *o.sent[j] < kClipResend) ++inFlight;
      }
      for (size_t j = 0; j < o.parts.size() && inFlight < kClipWindow; ++j) {
        if (o.acked[j]) continue;
        if (o.sent[j] && now - *o.sent[j] < kClipResend) continue;
        o.sent[j] = now;
        batch.push_back(packet(o, j));
        ++inFlight;
      }
    }
  }
  if (gaveUp) {
    if (expired) expired(false);
    return {};
  }
  for (const auto& p : batch) {
    if (auto st = conn_.Send(p); !st) return st;
  }
  return {};
}

core::Error ClipSync::Run(const core::Context& ctx) {
  core::TimePoint next = core::SteadyClock::now() + kClipTick;
  for (;;) {
    core::EventCase done(ctx.Done());
    core::Chan<int>::RecvCase woken(wake_);
    core::TimerCase tick = core::TimerCase::At(next);
    size_t which = core::Select({&done, &woken, &tick});
    if (which == 0) return ctx.Err();
    if (which == 2) {
      next += kClipTick;
      if (const auto now = core::SteadyClock::now(); next <= now) next = now + kClipTick;
    }
    if (auto st = pump(); !st) return st.error();
  }
}

void ClipSync::Handle(std::span<const uint8_t> payload) {
  if (payload.size() < kClipAckSize) return;
  if (payload[0] == KindClipAck) {
    const uint32_t id = core::GetU32(payload.data() + 1);
    const uint16_t index = core::GetU16(payload.data() + 5);
    DoneFn complete;
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      if (!out_ || out_->id != id || index >= out_->parts.size() || out_->acked[index]) return;
      out_->acked[index] = true;
      changed = true;
      if (--out_->remaining == 0) {
        complete = std::move(out_->done);
        out_.reset();
      }
    }
    if (complete) complete(true);
    if (changed) wake();
    return;
  }
  if (payload[0] != KindClipChunk || payload.size() < kClipHeader) return;
  const uint16_t count = core::GetU16(payload.data() + 7);
  const uint16_t index = core::GetU16(payload.data() + 5);
  if (count == 0 || count > kClipMaxChunks || index >= count) return;

  // Acknowledged before anything else, repeats and stale transfers included, so that the other
  // side stops resending; a failed acknowledgement is simply answered again on the resend.
  std::vector<uint8_t> ack;
  ack.reserve(kClipAckSize);
  core::ByteWriter(ack).U8(KindClipAck).Bytes(payload.subspan(1, 4)).U16(index);
  (void)conn_.Send(ack);

  const uint32_t id = core::GetU32(payload.data() + 1);
  std::span<const uint8_t> data = payload.subspan(kClipHeader);
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu_);
    if (id <= delivered_) return;
    if (in_ && in_->id > id) return;
    if (!in_ || in_->id < id) {
      // A newer transfer: a partial older text is thrown away.
      in_.emplace(clipIn{});
      in_->id = id;
      in_->parts.resize(count);
      in_->filled.assign(count, false);
    }
    clipIn& in = *in_;
    if (count != in.parts.size() || in.filled[index]) return;
    in.filled[index] = true;
    ++in.have;
    if (!in.tooLong) {
      if (in.bytes + data.size() > kClipMaxText) {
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
        if (core::ValidUTF8(joined)) text = std::move(joined);
      }
      delivered_ = id;
      in_.reset();
    }
  }
  if (text && deliver_) deliver_(std::move(*text));
}

size_t ClipSync::incomingBytes() const {
  std::lock_guard lock(mu_);
  return in_ ? in_->bytes : 0;
}

bool ClipSync::sending() const {
  std::lock_guard lock(mu_);
  return out_.has_value();
}

}  // namespace qd::input

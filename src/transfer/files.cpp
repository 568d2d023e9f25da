// The transfer engine: offers and requests, the answers, the reader of an outgoing file and the
// writer of an incoming one.
#include "transfer/files.h"

#include <fmt/format.h>

#include <utility>

#include "core/payload_kinds.h"
#include "core/select.h"
#include "core/utf8.h"

namespace qd::transfer {

// Moves one file at a time between two peers. The running transfer is cur_, guarded by mu_; its
// phase decides which messages count, and messages for another id leave it untouched. Public calls
// and arriving messages change cur_ under the lock and collect messages and events in an outbox,
// which flush sends once the lock is released. A sender goes from offer to acceptance, then Run
// feeds blocks and the end message, and the receiver's verdict closes it. Small messages use the
// control channel; blocks and the end share the ordered data channel.
const core::Error ErrBusy("archivo: ya hay una transferencia en curso");
const core::Error ErrNoTransfer("archivo: no hay ninguna transferencia en curso");

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxControl = 8192;  // bytes of one control message, well above any bound
// The beat of Run while a file is being sent; acceptances and delivered blocks wake it sooner.
constexpr core::Duration kFeedEvery = std::chrono::milliseconds(50);

std::string errorText(const core::Error& e) { return core::PrintableUTF8(e.Message()); }

Msg msg(MsgType t, uint32_t id, std::string text = {}) {
  Msg m;
  m.Type = t;
  m.ID = id;
  m.Text = std::move(text);
  return m;
}

Msg refusal(uint32_t id, Refusal why, std::string text) {
  Msg m = msg(MsgType::kRefuse, id, std::move(text));
  m.Reason = why;
  return m;
}

// The refusal that names a failed room check.
Refusal roomRefusal(const core::Error& e) {
  if (core::Is(e, ErrTooLarge)) return Refusal::kTooLarge;
  if (core::Is(e, ErrNoSpace)) return Refusal::kNoSpace;
  return Refusal::kOther;
}

// A UTF-8 text cut to at most n bytes on a character boundary.
std::string cut(std::string s, size_t n) {
  // s[n] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so n steps back. "añ" is 61 C3 B1: with n = 2, s[2] is B1, n becomes 1, s[1] is C3,
  // and "a" remains.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

// The size read here is the one offered, and feed sends exactly that many bytes: growth later is
// ignored, and a file that shrank ends the transfer. The name goes out as UTF-8 whatever the
// system's path encoding.
core::Result<Files::source> Files::openSource(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return core::Fail(core::Error("archivo: no es un archivo"));
  source s;
  s.size = fs::file_size(path, ec);
  if (ec) return core::Fail(core::Wrap(core::Error(ec.message()), "archivo"));
  s.file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*s.file) return core::Fail(core::Error("archivo: no se pudo abrir"));
  const std::u8string n8 = path.filename().u8string();
  s.name = std::string(n8.begin(), n8.end());
  return s;
}

// Counts the data channel's bytes for the owner's rate accounting.
class Files::countingConn : public core::PayloadConn {
 public:
  countingConn(core::PayloadConn& conn, std::function<void(size_t)> spent)
      : conn_(conn), spent_(std::move(spent)) {}
  // Counts before sending, so a failed send counts as well.
  core::Status Send(std::span<const uint8_t> p) override {
    if (spent_) spent_(p.size());
    return conn_.Send(p);
  }

 private:
  core::PayloadConn& conn_;
  std::function<void(size_t)> spent_;
};

void FilesOptions::defaults() {
  if (MaxSize == 0) MaxSize = kDefaultMaxSize;
  if (ProgressEvery <= core::Duration::zero()) ProgressEvery = std::chrono::milliseconds(500);
  // The message kinds, size limit and order are fixed here whatever the caller set, because Handle
  // and onData depend on them; the other values are only filled in when left unset.
  Data.ChunkKind = core::kinds::FileDataChunk;
  Data.AckKind = core::kinds::FileDataAck;
  Data.MaxMessage = kDataBlock + 64;
  Data.Ordered = true;
  // The next block leaves behind the last chunk of the one before, not a round trip later.
  if (Data.Ahead <= 0) Data.Ahead = 2;
  // Room for the blocks ahead and the end, with those of cancelled transfers still queued.
  if (Data.MaxQueued <= 0) Data.MaxQueued = 16 * (kDataAhead + 1);
}

Files::Files(core::PayloadConn& conn, FilesOptions opt)
    : conn_(conn),
      opt_([&] {
        opt.defaults();
        return std::move(opt);
      }()),
      clock_(opt_.Clock ? *opt_.Clock : core::SystemClock()),
      dataConn_(std::make_unique<countingConn>(conn, opt_.Spent)) {
  channel::ReliableOptions c;
  c.ChunkKind = core::kinds::FileChunk;
  c.AckKind = core::kinds::FileAck;
  c.MaxMessage = kMaxControl;
  c.Ordered = true;
  // Both channels share the timing options, so they resend and give up alike.
  c.Resend = opt_.Data.Resend;
  c.GiveUp = opt_.Data.GiveUp;
  c.Tick = opt_.Data.Tick;
  auto deliver = [this](std::string m) { this->deliver(std::move(m)); };
  // Control uses the connection directly; only the data channel goes through the counter, so Spent
  // does not see control messages.
  control_ = std::make_unique<channel::Reliable>(conn_, c, deliver, clock_);
  data_ = std::make_unique<channel::Reliable>(*dataConn_, opt_.Data, deliver, clock_);
}

Files::~Files() {
  // The channels first: their notifier tasks may still call back into this object.
  control_.reset();
  data_.reset();
}

// The first byte tells which channel a payload belongs to; an empty one or another kind is
// ignored.
void Files::Handle(std::span<const uint8_t> p) {
  if (p.empty()) return;
  if (p[0] == core::kinds::FileChunk || p[0] == core::kinds::FileAck) {
    control_->Handle(p);
  } else if (p[0] == core::kinds::FileDataChunk || p[0] == core::kinds::FileDataAck) {
    data_->Handle(p);
  }
}

// Both channels deliver here. The handlers only fill the box under the lock; sending and OnEvent
// wait for flush, since they can lead back into methods that take mu_.
void Files::deliver(std::string bytes) {
  auto m = Parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!m) return;  // malformed: dropped
  outbox box;
  {
    std::lock_guard lock(mu_);
    handle(*m, box);
  }
  flush(box);
}

void Files::handle(const Msg& m, outbox& box) {
  using handler = void (Files::*)(const Msg&, outbox&);
  static constexpr std::pair<MsgType, handler> kHandlers[] = {
      {MsgType::kOffer, &Files::onOffer},    {MsgType::kFetch, &Files::onFetch},
      {MsgType::kAccept, &Files::onAccept},  {MsgType::kData, &Files::onData},
      {MsgType::kEnd, &Files::onEnd},        {MsgType::kRefuse, &Files::onClosing},
      {MsgType::kCancel, &Files::onClosing}, {MsgType::kReceived, &Files::onClosing},
      {MsgType::kFailed, &Files::onClosing},
  };
  for (const auto& [type, fn] : kHandlers) {
    if (type == m.Type) return (this->*fn)(m, box);
  }
}

// The messages that end the running transfer: a refusal, a cancellation, the receiver's verdict.
void Files::onClosing(const Msg& m, outbox& box) {
  // Messages that arrive late for a transfer already over stop here, as do those for another id.
  if (!cur_ || cur_->id != m.ID) return;
  switch (m.Type) {
    case MsgType::kRefuse:
      // A refusal only answers an offer or a request that is still waiting; once running, the peer
      // has to cancel or fail.
      if (cur_->at != phase::kWaitingPeer) return;
      refuse(m.Reason, core::PrintableUTF8(m.Text), false, box);
      return;
    case MsgType::kCancel: {
      Event e = event(Event::kCancelled);
      e.ByPeer = true;
      box.events.push_back(std::move(e));
      finish();
      return;
    }
    case MsgType::kReceived: {
      // Believed only by a sender that has queued its end message, so a verdict cannot come before
      // the whole file was read.
      if (!cur_->outgoing || cur_->at != phase::kEnding) return;
      // Kept whole: every byte arrived, even when the last block's acknowledgements are still
      // on their way.
      cur_->bytes = cur_->size;
      progress(box, true);
      Event e = event(Event::kDone);
      e.Text = core::PrintableUTF8(m.Text);
      e.Hash = cur_->digest;
      box.events.push_back(std::move(e));
      finish();
      return;
    }
    case MsgType::kFailed:
      fail(core::PrintableUTF8(m.Text), false, box);
      return;
    default:
      return;
  }
}

// Ends the transfer before it ran. The event is built before finish(), because event() reads cur_.
// Only the text for the peer is cut to the wire limit; the local event keeps it whole.
void Files::refuse(Refusal why, std::string text, bool tellPeer, outbox& box) {
  if (tellPeer) box.control.push_back(refusal(cur_->id, why, cut(text, kMaxWireText)));
  Event e = event(Event::kRefused);
  e.Reason = why;
  e.Text = std::move(text);
  box.events.push_back(std::move(e));
  finish();
}

void Files::onOffer(const Msg& m, outbox& box) {
  // The answer to our own request: taken without asking anyone.
  if (cur_ && cur_->id == m.ID && !cur_->outgoing && cur_->requested &&
      cur_->at == phase::kWaitingPeer) {
    // Until now the name was the path we asked for; the peer's offer brings the file's own name
    // and size.
    cur_->name = m.Text;
    cur_->size = m.Size;
    openIncoming(box);
    return;
  }
  if (cur_) {
    if (cur_->id != m.ID) box.control.push_back(refusal(m.ID, Refusal::kBusy, ErrBusy.Message()));
    return;  // a repeat of the running offer is nothing new
  }
  // Filled before the checks because refuse and event take the id, name and size from cur_.
  cur_.emplace();
  cur_->id = m.ID;
  cur_->name = m.Text;
  cur_->size = m.Size;
  // Limits are checked before anyone is asked: a file that cannot be kept is not offered.
  auto dir = opt_.Folder ? opt_.Folder() : core::Fail(core::Error("archivo: sin carpeta"));
  core::Status room = dir ? CheckRoom(*dir, m.Size, opt_.MaxSize) : core::Fail(dir.error());
  if (!room) {
    refuse(roomRefusal(room.error()), errorText(room.error()), true, box);
    return;
  }
  box.events.push_back(event(Event::kOffered));
}

// The file is not touched yet: it is opened in provide, after Answer says yes. Until then the
// event carries the requested path as its name.
void Files::onFetch(const Msg& m, outbox& box) {
  if (cur_) {
    if (cur_->id != m.ID) box.control.push_back(refusal(m.ID, Refusal::kBusy, ErrBusy.Message()));
    return;
  }
  cur_.emplace();
  cur_->id = m.ID;
  cur_->outgoing = true;
  cur_->requested = true;
  cur_->name = m.Text;
  cur_->src = PathOf(m.Text);
  box.events.push_back(event(Event::kRequested));
}

// Valid only for the side that offered and still waits. The wake lets Run read the first block at
// once, as it has no timer running while nothing is being sent.
void Files::onAccept(const Msg& m, outbox& box) {
  if (!cur_ || cur_->id != m.ID || !cur_->outgoing || cur_->at != phase::kWaitingPeer) return;
  cur_->at = phase::kRunning;
  box.events.push_back(event(Event::kStarted));
  (void)wake_.TrySend(1);
}

void Files::onData(const Msg& m, outbox& box) {
  if (!cur_ || cur_->id != m.ID || cur_->outgoing || cur_->at != phase::kRunning) return;
  // In a data message Size is the block's offset. With 100 bytes written the next block must say
  // 100; if it holds 40, the one after must say 140. A gap or a repeat ends the transfer.
  if (m.Size != cur_->bytes) {
    fail("archivo: datos fuera de orden", true, box);
    return;
  }
  if (auto st = cur_->in->Write(m.Data); !st) {
    fail(errorText(st.error()), true, box);
    return;
  }
  cur_->bytes += m.Data.size();
  progress(box, false);
}

void Files::onEnd(const Msg& m, outbox& box) {
  if (!cur_ || cur_->id != m.ID || cur_->outgoing || cur_->at != phase::kRunning) return;
  auto kept = cur_->in->Finish(m.Digest);
  if (!kept) {
    fail(errorText(kept.error()), true, box);
    return;
  }
  progress(box, true);
  const std::u8string u8 = kept->u8string();
  const std::string path(u8.begin(), u8.end());
  const std::u8string n8 = kept->filename().u8string();
  // The peer learns only the name the file was kept under; the full path goes to the local event
  // alone.
  box.control.push_back(msg(MsgType::kReceived, cur_->id, std::string(n8.begin(), n8.end())));
  Event e = event(Event::kDone);
  e.Text = path;
  e.Hash = m.Digest;
  box.events.push_back(std::move(e));
  finish();
}

void Files::openIncoming(outbox& box) {
  auto dir = opt_.Folder ? opt_.Folder() : core::Fail(core::Error("archivo: sin carpeta"));
  // Checked again because space may have run out since the offer, and the answer to our own
  // request was not checked before. The acceptance is queued only after the file is open, so a
  // block always finds its writer.
  core::Status room = dir ? CheckRoom(*dir, cur_->size, opt_.MaxSize) : core::Fail(dir.error());
  core::Result<std::unique_ptr<Incoming>> in =
      room ? Incoming::Open(*dir, cur_->name, cur_->size) : core::Fail(room.error());
  if (!in) {
    refuse(roomRefusal(in.error()), errorText(in.error()), true, box);
    return;
  }
  cur_->in = std::move(*in);
  cur_->at = phase::kRunning;
  box.control.push_back(msg(MsgType::kAccept, cur_->id));
  box.events.push_back(event(Event::kStarted));
}

void Files::provide(outbox& box) {
  auto src = openSource(cur_->src);
  if (!src) {
    // The peer gets one fixed text whatever went wrong, without the system's reason.
    refuse(Refusal::kNotFound, "archivo: no se puede leer el archivo pedido", true, box);
    return;
  }
  offer(std::move(*src), box);
}

// Used for our own files and for requested ones. A requested file keeps the id of the request, by
// which the other side's onOffer recognises the answer and starts without asking.
void Files::offer(source src, outbox& box) {
  cur_->outgoing = true;
  cur_->name = std::move(src.name);
  cur_->size = src.size;
  cur_->file = std::move(src.file);
  cur_->hash = std::make_unique<Sha256>();
  cur_->at = phase::kWaitingPeer;
  Msg m = msg(MsgType::kOffer, cur_->id, cur_->name);
  m.Size = cur_->size;
  box.control.push_back(std::move(m));
}

// Same order as refuse: message, event, then finish. A receiver that gives up passes true; a
// sender queues kCancel itself and passes false, as does the handler of the peer's own kFailed.
void Files::fail(std::string text, bool tellPeer, outbox& box) {
  if (tellPeer) box.control.push_back(msg(MsgType::kFailed, cur_->id, cut(text, kMaxWireText)));
  Event e = event(Event::kFailed);
  e.Text = std::move(text);
  box.events.push_back(std::move(e));
  finish();
}

void Files::finish() { cur_.reset(); }  // an unfinished incoming file is removed with it

// Needs a running transfer, so it must be called before finish().
Event Files::event(Event::Kind k) const {
  Event e;
  e.Type = k;
  e.ID = cur_->id;
  e.Outgoing = cur_->outgoing;
  e.Name = core::PrintableUTF8(cur_->name);
  e.Bytes = cur_->bytes;
  e.Total = cur_->size;
  return e;
}

void Files::progress(outbox& box, bool force) {
  const core::TimePoint now = clock_.Now();
  // The first report always passes. With the default of 500 ms and one at 0, a block at 300 is
  // silent and one at 600 is reported and becomes the new reference. Forced reports restart the
  // interval too.
  if (!force && cur_->lastProgress && now - *cur_->lastProgress < opt_.ProgressEvery) return;
  cur_->lastProgress = now;
  box.events.push_back(event(Event::kProgress));
}

uint32_t Files::newID() {
  const uint32_t id = nextID_++;
  // After 4294967295 the counter wraps to 0 and moves on to 1, so 0 is not handed out. The caller
  // holds mu_.
  if (nextID_ == 0) nextID_ = 1;
  return id;
}

// Claims the single place and runs fill under the same lock, so two callers cannot both start. The
// messages leave before this returns, so a quick answer may raise an event before the caller has
// the id.
core::Result<uint32_t> Files::start(const std::function<void(outbox&)>& fill) {
  outbox box;
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (cur_) return core::Fail(ErrBusy);
    id = newID();
    cur_.emplace();
    cur_->id = id;
    fill(box);
  }
  flush(box);
  return id;
}

core::Result<uint32_t> Files::Send(const fs::path& path) {
  // Opened before the lock is taken, so a slow disk does not hold up arriving messages.
  auto src = openSource(path);
  if (!src) return core::Fail(src.error());
  if (src->name.size() > kMaxWireName) {
    return core::Fail(core::Error("archivo: nombre demasiado largo"));
  }
  return start([&](outbox& box) {
    cur_->src = path;
    offer(std::move(*src), box);
  });
}

core::Result<uint32_t> Files::Fetch(std::string_view path) {
  if (path.empty() || path.size() > kMaxWirePath || !core::ValidUTF8(path)) {
    return core::Fail(core::Error("archivo: ruta no válida"));
  }
  return start([&](outbox& box) {
    cur_->requested = true;
    cur_->name = std::string(path);
    cur_->at = phase::kWaitingPeer;
    box.control.push_back(msg(MsgType::kFetch, cur_->id, std::string(path)));
  });
}

void Files::Answer(uint32_t id, bool yes) {
  outbox box;
  {
    std::lock_guard lock(mu_);
    // An answer to a transfer that has ended, or a second answer to the same one, does nothing.
    if (!cur_ || cur_->id != id || cur_->at != phase::kAsking) return;
    if (!yes) {
      refuse(Refusal::kPerson, "", true, box);
    } else if (cur_->outgoing) {
      provide(box);
    } else {
      openIncoming(box);
    }
  }
  flush(box);
}

core::Status Files::Cancel() {
  outbox box;
  {
    std::lock_guard lock(mu_);
    if (!cur_) return core::Fail(ErrNoTransfer);
    // The message and the event need cur_, so both come before finish(). Blocks already queued may
    // still arrive; the peer drops them because that transfer is over there too.
    box.control.push_back(msg(MsgType::kCancel, cur_->id));
    box.events.push_back(event(Event::kCancelled));
    finish();
  }
  flush(box);
  return {};
}

bool Files::Active() const {
  std::lock_guard lock(mu_);
  return cur_.has_value();
}

// Must be called without mu_: the delivery reports go to dataSent, which locks it, and OnEvent may
// call Cancel or Answer.
void Files::flush(outbox& box, std::vector<Msg> data) {
  for (const Msg& m : box.control) (void)control_->Send(Marshal(m));
  for (Msg& m : data) {
    const uint32_t id = m.ID;
    const size_t n = m.Data.size();
    const bool end = m.Type == MsgType::kEnd;
    data_->Send(Marshal(m), [this, id, n, end](bool ok) {
      // The end message takes no place in inFlight, so its success is not reported here: kReceived
      // decides. Its failure is, and cancels the transfer.
      if (!end || !ok) dataSent(id, n, ok);
    });
  }
  for (const Event& e : box.events) {
    if (opt_.OnEvent) opt_.OnEvent(e);
  }
}

// Reads the next blocks of an outgoing file while fewer than kDataAhead are queued; the end
// message follows the last block.
void Files::feed(outbox& box, std::vector<Msg>& data) {
  if (!cur_ || !cur_->outgoing || cur_->at != phase::kRunning) return;
  active& a = *cur_;
  while (a.inFlight < kDataAhead && a.read < a.size) {
    Msg m = msg(MsgType::kData, a.id);
    m.Size = a.read;
    // The last block takes only what is left: with blocks of 4, a file of 10 bytes goes as 4, 4
    // and 2 at offsets 0, 4 and 8.
    m.Data.resize(static_cast<size_t>(std::min<uint64_t>(kDataBlock, a.size - a.read)));
    a.file->read(reinterpret_cast<char*>(m.Data.data()),
                 static_cast<std::streamsize>(m.Data.size()));
    if (static_cast<size_t>(a.file->gcount()) != m.Data.size()) {
      box.control.push_back(msg(MsgType::kCancel, a.id));
      fail("archivo: error al leer el archivo", false, box);
      return;
    }
    // Hashed as it is read, in file order, so the digest covers exactly the bytes sent and the
    // file is read once.
    a.hash->Update(m.Data);
    a.read += m.Data.size();
    ++a.inFlight;
    data.push_back(std::move(m));
  }
  // The end is queued in the pass that reads the last block, without waiting for deliveries; the
  // ordered channel keeps it behind them. An empty file skips the loop and sends only this.
  // kEnding stops later passes from finishing the hash again.
  if (a.read == a.size) {
    Msg end = msg(MsgType::kEnd, a.id);
    auto d = a.hash->Final();
    if (!d) {
      box.control.push_back(msg(MsgType::kCancel, a.id));
      fail(errorText(d.error()), false, box);
      return;
    }
    end.Digest = *d;
    a.digest = *d;
    a.at = phase::kEnding;
    data.push_back(std::move(end));
  }
}

void Files::dataSent(uint32_t id, size_t n, bool ok) {
  outbox box;
  {
    std::lock_guard lock(mu_);
    // Reports can come after a cancellation or once another transfer runs, hence the id check.
    if (!cur_ || cur_->id != id || !cur_->outgoing) return;
    if (!ok) {
      box.control.push_back(msg(MsgType::kCancel, id));
      fail("archivo: el enlace no entregó los datos", false, box);
    } else {
      --cur_->inFlight;
      // Progress counts delivered bytes, not those read ahead; the place freed in inFlight lets
      // the next pass read another block.
      cur_->bytes += n;
      progress(box, false);
    }
  }
  (void)wake_.TrySend(1);
  flush(box);
}

bool Files::feeding() {
  std::lock_guard lock(mu_);
  return cur_ && cur_->outgoing && cur_->at == phase::kRunning;
}

void Files::feedPass() {
  outbox box;
  std::vector<Msg> data;
  {
    std::lock_guard lock(mu_);
    feed(box, data);
  }
  flush(box, std::move(data));
}

// One round of the work on the calling thread: feeds, then turns each channel once, stopping at
// the first error.
core::Status Files::pump() {
  feedPass();
  if (auto st = control_->pump(); !st) return st;
  return data_->pump();
}

// The channels run on their own threads until ctx ends, and the loop here only feeds. Both threads
// are joined when this returns.
void Files::Run(const core::Context& ctx) {
  std::jthread c([&] { (void)control_->Run(ctx); });
  std::jthread d([&] { (void)data_->Run(ctx); });
  for (;;) {
    core::EventCase done(ctx.Done());
    core::Chan<int>::RecvCase woken(wake_);
    // Only a file being sent needs the beat; the start of one wakes the loop.
    if (!feeding()) {
      if (core::Select({&done, &woken}) == 0) return;
    } else {
      core::TimerCase tick = core::TimerCase::After(kFeedEvery);
      if (core::Select({&done, &woken, &tick}) == 0) return;
    }
    // Harmless when there is nothing to send, so each wake or beat may run it without asking why
    // it came.
    feedPass();
  }
}

}  // namespace qd::transfer

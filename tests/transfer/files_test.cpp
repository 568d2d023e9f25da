// A session's file transfers between two engines over a link that loses, repeats and reorders:
// files arrive whole under their cleaned names, refusals and cancellations reach both ends, and
// nothing is ever left under a final name by a transfer that did not finish.
#include "transfer/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/payload_kinds.h"
#include "support/lossy_link.h"
#include "support/temp_dir.h"
#include "support/threaded_link.h"

namespace qd::transfer {
namespace {

namespace fs = std::filesystem;
using qd::testing::LossyLink;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Drives transfer engines over simulated links and judges them by the events each end records and
// the files left in its folder. Pair joins two Ends on one thread and a fake clock, and its run()
// repeats pump, deliver and a 10 ms step until a condition holds. RawPeer takes the place of one
// engine to send hand-made messages, and the last test uses real threads and the system clock. An
// End's maxSize must be set before make(), which copies it into the options.
std::string content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Each byte is computed from its index, so data written at the wrong place changes the content,
  // and the same arguments give the same bytes again.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reference hash over the whole content, to compare with the one the sending engine reports and
// to give RawPeer a correct one.
Digest sha(const std::string& s) {
  Sha256 h;
  h.Update(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return *h.Final();
}

// Sorted because directory iteration has no set order. It lists whatever is there, so a leftover
// partial file fails the comparison too.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One end: its engine, its folder and what it was told.
struct End {
  qd::testing::TempDir dir;  // received files
  qd::testing::TempDir own;  // files it sends
  std::mutex mu;
  std::vector<Event> events;
  bool answer = true;  // to offers and requests
  uint64_t maxSize = 0;
  std::unique_ptr<Files> files;

  // conn is the way out of this end, so it must lead to the other one.
  void make(core::PayloadConn& conn, core::Clock& clock) {
    FilesOptions o;
    // The subfolder is not created here, so a transfer that keeps nothing may leave it missing;
    // kept() allows for that.
    o.Folder = [this]() -> core::Result<fs::path> { return fs::path(dir.Path()) / "recibidos"; };
    o.MaxSize = maxSize;
    o.Clock = &clock;
    // The event is stored in an inner scope so that mu is free before Answer is called. The mutex
    // is not recursive: an event raised from inside Answer would come back here and block on it.
    o.OnEvent = [this](const Event& e) {
      {
        std::lock_guard lock(mu);
        events.push_back(e);
      }
      if (e.Type == Event::kOffered || e.Type == Event::kRequested) files->Answer(e.ID, answer);
    };
    files = std::make_unique<Files>(conn, std::move(o));
  }
  // Searches from the newest event back and returns a copy, so the caller needs no lock.
  std::optional<Event> last(Event::Kind k) {
    std::lock_guard lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Type == k) return *it;
    }
    return std::nullopt;
  }
  // Stays true once an end event is recorded; a second transfer on the same End needs its events
  // cleared first.
  bool ended() {
    return last(Event::kDone) || last(Event::kRefused) || last(Event::kCancelled) ||
           last(Event::kFailed);
  }
  fs::path mine() const { return own.Path(); }
  fs::path received() const { return fs::path(dir.Path()) / "recibidos"; }
  // What the folder of received files holds (nothing when it was never made).
  std::vector<std::string> kept() const {
    return fs::exists(received()) ? names(received()) : std::vector<std::string>{};
  }
};

struct Pair {
  core::FakeClock clock;
  LossyLink link;
  LossyLink::End toA, toB;
  // Declared after the clock and the link, so the engines, which hold references to them, are
  // destroyed first.
  End a, b;

  explicit Pair(uint32_t seed, double drop = 0.1, double dup = 0.05) : link(seed, drop, dup) {
    // Each link end is named after its destination: what is sent into toA is delivered with to
    // equal to 0, and run() hands it to a.
    toA.link = toB.link = &link;
    toA.to = 0;
    toB.to = 1;
  }
  void start() {
    // Crossed on purpose: a sends into toB and b into toA.
    a.make(toB, clock);
    b.make(toA, clock);
  }
  // Runs both ends until pred holds or the limit passes on the fake clock.
  template <class Pred>
  void run(Pred pred, core::Duration limit = 120s) {
    // t counts fake time, so the default limit of 120 s is at most 12000 quick steps. The
    // condition is checked before each step, and reaching the limit is not reported here: the
    // caller's assertions show it.
    for (core::Duration t{}; t < limit && !pred(); t += 10ms) {
      for (End* e : {&a, &b}) {
        // An engine may be gone, as when a test resets it to play a vanished end.
        if (e->files) {
          ASSERT_TRUE(e->files->pump());
        }
      }
      link.deliver([&](int to, const Bytes& p) {
        End& e = to == 0 ? a : b;
        if (e.files) e.files->Handle(p);
      });
      // The fake clock moves nowhere else in a run, so whatever the engines time depends on this
      // step.
      clock.Advance(10ms);
    }
  }
};

TEST(Files, SentFileArrivesWholeOverALossyLink) {
  // The sizes where block counting can go wrong: nothing, one byte, exactly one block, and three
  // blocks with a short fourth of 17 bytes.
  for (size_t size : {size_t{0}, size_t{1}, kDataBlock, 3 * kDataBlock + 17}) {
    SCOPED_TRACE(size);
    Pair p(static_cast<uint32_t>(size) + 1);
    p.start();
    const std::string data = content(size, 7);
    writeFile(p.a.mine() / "informe.pdf", data);
    auto id = p.a.files->Send(p.a.mine() / "informe.pdf");
    ASSERT_TRUE(id);
    p.run([&] { return p.a.ended() && p.b.ended(); });

    auto offered = p.b.last(Event::kOffered);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->Name, "informe.pdf");
    EXPECT_EQ(offered->Total, size);
    auto got = p.b.last(Event::kDone);
    auto sent = p.a.last(Event::kDone);
    ASSERT_TRUE(got && sent);
    EXPECT_EQ(readFile(got->Text), data);
    EXPECT_EQ(sent->Hash, sha(data));
    EXPECT_EQ(sent->Text, "informe.pdf");
    EXPECT_EQ(p.b.kept(), std::vector<std::string>{"informe.pdf"});
    auto prog = p.a.last(Event::kProgress);
    ASSERT_TRUE(prog);
    // Holds for the empty file as well: even then a progress event must be reported, with 0 bytes.
    EXPECT_EQ(prog->Bytes, size);
    EXPECT_FALSE(p.a.files->Active());
    EXPECT_FALSE(p.b.files->Active());
  }
}

TEST(Files, FetchedFileArrivesAndANameTakenIsNotReplaced) {
  Pair p(3);
  p.start();
  const std::string data = content(200000, 3);
  writeFile(p.b.mine() / "registro.log", data);
  fs::create_directories(p.a.received());
  // Takes the name beforehand, so the fetched file must step aside to "registro (1).log" and this
  // one must keep its content.
  writeFile(p.a.received() / "registro.log", "older");
  // u8string() gives char8_t characters, while Fetch takes a std::string, so the UTF-8 bytes are
  // copied over one by one.
  const std::u8string path = (p.b.mine() / "registro.log").u8string();
  ASSERT_TRUE(p.a.files->Fetch(std::string(path.begin(), path.end())));
  p.run([&] { return p.a.ended() && p.b.ended(); });
  auto got = p.a.last(Event::kDone);
  ASSERT_TRUE(got);
  EXPECT_EQ(fs::path(got->Text).filename(), "registro (1).log");
  EXPECT_EQ(readFile(got->Text), data);
  EXPECT_EQ(readFile(p.a.received() / "registro.log"), "older");
  ASSERT_TRUE(p.b.last(Event::kRequested));
  EXPECT_TRUE(p.b.last(Event::kDone));
}

TEST(Files, RefusalsReachTheAskingEnd) {
  struct {
    const char* what;
    bool fetch;
    bool answer;
    uint64_t maxSize;
    Refusal want;
    bool asked;  // whether the other end was asked
  } cases[] = {
      {"person says no to a file", false, false, 0, Refusal::kPerson, true},
      {"person says no to a request", true, false, 0, Refusal::kPerson, true},
      {"over the size limit", false, true, 1000, Refusal::kTooLarge, false},
      {"requested file over the asking end's limit", true, true, 1000, Refusal::kTooLarge, true},
      {"requested file missing", true, true, 0, Refusal::kNotFound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p(11);
    p.b.answer = c.answer;
    (c.fetch ? p.a : p.b).maxSize = c.maxSize;
    // Comes after answer and maxSize are set, because make() reads the limit just once.
    p.start();
    // 1001 bytes against a limit of 1000 is over by a single byte. In the cases with maxSize 0 the
    // size is no reason to refuse.
    writeFile(p.a.mine() / "f.bin", content(1001, 1));
    writeFile(p.b.mine() / "f.bin", content(1001, 1));
    if (c.fetch) {
      const std::u8string u =
          (p.b.mine() / (c.want == Refusal::kNotFound ? "no" : "f.bin")).u8string();
      ASSERT_TRUE(p.a.files->Fetch(std::string(u.begin(), u.end())));
    } else {
      ASSERT_TRUE(p.a.files->Send(p.a.mine() / "f.bin"));
    }
    p.run([&] { return p.a.ended() && p.b.ended(); });
    auto r = p.a.last(Event::kRefused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Reason, c.want);
    // A file sent over the limit is refused by b's engine without asking, so no offer event
    // appears there. For a fetch the limit is a's, so b has already been asked when the size
    // becomes known.
    EXPECT_EQ(p.b.last(Event::kOffered) || p.b.last(Event::kRequested), c.asked);
    EXPECT_TRUE(p.a.kept().empty());
    EXPECT_TRUE(p.b.kept().empty());
  }
}

TEST(Files, CancelFromEitherEndOrALostEndLeavesNothing) {
  for (int who : {0, 1, 2}) {  // the sender cancels, the receiver cancels, the receiver vanishes
    SCOPED_TRACE(who);
    Pair p(21 + static_cast<uint32_t>(who));
    p.start();
    writeFile(p.a.mine() / "grande.bin", content(20 * kDataBlock, 5));
    ASSERT_TRUE(p.a.files->Send(p.a.mine() / "grande.bin"));
    // Stops with at least 2 of the 20 blocks received, so a partial file exists when the transfer
    // is broken off.
    p.run([&] {
      auto e = p.b.last(Event::kProgress);
      return e && e->Bytes >= 2 * kDataBlock;
    });
    ASSERT_TRUE(p.b.files->Active());
    if (who == 2) {
      // Destroying the engine must itself remove the partial file; no cancel message and no
      // further step helps it.
      p.b.files.reset();
      EXPECT_TRUE(p.b.kept().empty());
      continue;
    }
    End& canceller = who == 0 ? p.a : p.b;
    End& other = who == 0 ? p.b : p.a;
    ASSERT_TRUE(canceller.files->Cancel());
    EXPECT_FALSE(canceller.files->Cancel());  // nothing left to cancel
    p.run([&] { return other.ended(); });
    auto mine = canceller.last(Event::kCancelled);
    auto theirs = other.last(Event::kCancelled);
    ASSERT_TRUE(mine && theirs);
    // Both ends record the same kind of event, and ByPeer tells who caused it.
    EXPECT_FALSE(mine->ByPeer);
    EXPECT_TRUE(theirs->ByPeer);
    p.run([] { return false; }, 2s);  // the blocks still on their way
    EXPECT_TRUE(p.b.kept().empty());
    EXPECT_FALSE(p.b.last(Event::kDone));
  }
}

TEST(Files, OneTransferAtATime) {
  Pair p(31);
  p.b.answer = true;
  p.start();
  writeFile(p.a.mine() / "x.bin", content(10, 1));
  ASSERT_TRUE(p.a.files->Send(p.a.mine() / "x.bin"));
  // No step has run since the first Send, so an engine counts as busy from the moment that call
  // returns.
  auto again = p.a.files->Send(p.a.mine() / "x.bin");
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrBusy));
  EXPECT_FALSE(p.a.files->Fetch("/etc/hostname"));
  EXPECT_FALSE(p.a.files->Send(p.a.mine() / "missing"));
}

// A hostile peer speaking the wire directly: names are cleaned, bytes at the wrong offset or a
// wrong hash end the transfer with nothing kept.
struct RawPeer {
  core::FakeClock& clock;
  // Two channels with different chunk and ack kinds, set up to match the engine's own pair for
  // control messages and file data.
  channel::Reliable control, data;
  RawPeer(core::PayloadConn& conn, core::FakeClock& c)
      : clock(c),
        control(conn, opts(core::kinds::FileChunk, core::kinds::FileAck), nullptr, c),
        data(conn, opts(core::kinds::FileDataChunk, core::kinds::FileDataAck), nullptr, c) {}
  static channel::ReliableOptions opts(uint8_t chunk, uint8_t ack) {
    channel::ReliableOptions o;
    o.ChunkKind = chunk;
    o.AckKind = ack;
    o.Ordered = true;
    // Leaves 64 bytes beyond a full block for the other fields of a data message.
    o.MaxMessage = kDataBlock + 64;
    return o;
  }
  void send(const Msg& m) { (OnDataChannel(m.Type) ? data : control).Send(Marshal(m)); }
  // Offered to both channels, since the packet is not sorted here; the kinds given to each tell
  // them which are theirs.
  void handle(const Bytes& p) {
    control.Handle(p);
    data.Handle(p);
  }
};

TEST(Files, HostilePeerCannotPlaceOrCorruptAFile) {
  const std::string body = content(5000, 9);
  struct {
    const char* name;
    uint64_t offset;  // of the one data message
    bool goodHash;
    std::vector<std::string> kept;
  } cases[] = {
      {"../x", 0, true, {"x"}},     {"..\\..\\win.ini", 0, true, {"win.ini"}},
      {"CON", 0, true, {"_CON"}},   {"a\x01\x1b[2Jb.txt", 0, true, {"a[2Jb.txt"}},
      {"/etc/passwd", 1, true, {}}, {"ok.txt", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither loss nor repetition, so the outcome depends only on the messages sent.
    Pair p(41, 0, 0);
    p.b.make(p.toA, p.clock);
    RawPeer peer(p.toB, p.clock);
    auto pump = [&](core::Duration d) {
      for (core::Duration t{}; t < d; t += 10ms) {
        ASSERT_TRUE(peer.control.pump());
        ASSERT_TRUE(peer.data.pump());
        ASSERT_TRUE(p.b.files->pump());
        p.link.deliver([&](int to, const Bytes& b) {
          if (to == 0) {
            peer.handle(b);
          } else {
            p.b.files->Handle(b);
          }
        });
        p.clock.Advance(10ms);
      }
    };
    Msg offer;
    offer.Type = MsgType::kOffer;
    offer.ID = 5;
    offer.Size = body.size();
    offer.Text = c.name;
    peer.send(offer);
    // Gives b time to accept the offer, which its callback answers by itself, so that the data
    // finds a started transfer.
    pump(1s);
    ASSERT_TRUE(p.b.last(Event::kStarted));
    Msg d;
    d.Type = MsgType::kData;
    d.ID = 5;
    // With an offset of 1 the first data would leave a gap at byte 0, and the engine must end the
    // transfer as failed.
    d.Size = c.offset;
    d.Data.assign(body.begin(), body.end());
    peer.send(d);
    Msg end;
    end.Type = MsgType::kEnd;
    end.ID = 5;
    // The empty Digest stands for a hash that does not match the body.
    end.Digest = c.goodHash ? sha(body) : Digest{};
    peer.send(end);
    pump(2s);
    EXPECT_EQ(p.b.kept(), c.kept);
    // kDone must appear exactly when a file is kept, never for a transfer that was thrown away.
    EXPECT_EQ(p.b.last(Event::kDone).has_value(), !c.kept.empty());
    if (!c.kept.empty()) {
      EXPECT_EQ(readFile(p.b.received() / c.kept[0]), body);
    } else {
      EXPECT_TRUE(p.b.last(Event::kFailed));
    }
    EXPECT_FALSE(p.b.files->Active());
  }
}

TEST(Files, RunningOnTheirOwnTasksBothWays) {
  End a, b;
  qd::testing::ThreadedLink toA, toB;
  a.make(toB, core::SystemClock());
  b.make(toA, core::SystemClock());
  const core::Context ctx = core::Context::Background().WithCancel();
  // Declared after the ends and the links, so that the threads are joined before what they use is
  // destroyed.
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] { a.files->Run(ctx); });
  tasks.emplace_back([&] { b.files->Run(ctx); });
  tasks.push_back(toA.Deliver(ctx, [&](std::span<const uint8_t> p) { a.files->Handle(p); }));
  tasks.push_back(toB.Deliver(ctx, [&](std::span<const uint8_t> p) { b.files->Handle(p); }));
  const std::string out = content(2 * kDataBlock + 5, 1), in = content(kDataBlock / 3, 2);
  writeFile(a.mine() / "out.bin", out);
  writeFile(b.mine() / "in.bin", in);
  ASSERT_TRUE(a.files->Send(a.mine() / "out.bin"));
  auto wait = [](End& e) {
    // Polls up to 3000 times at 10 ms, about 30 seconds of real time, and then returns anyway; the
    // caller's assertion reports the timeout.
    for (int i = 0; i < 3000 && !e.ended(); ++i) std::this_thread::sleep_for(10ms);
  };
  wait(a);
  auto sent = a.last(Event::kDone);
  ASSERT_TRUE(sent) << "the send did not finish";
  const std::u8string path = (b.mine() / "in.bin").u8string();
  {
    std::lock_guard lock(a.mu);
    // Without this the kDone of the send would make wait() return at once and be taken for the
    // fetch's result.
    a.events.clear();
  }
  ASSERT_TRUE(a.files->Fetch(std::string(path.begin(), path.end())));
  wait(a);
  auto got = a.last(Event::kDone);
  ASSERT_TRUE(got) << "the fetch did not finish";
  EXPECT_EQ(readFile(got->Text), in);
  EXPECT_EQ(readFile(b.received() / "out.bin"), out);
  // The threads' loops end on this cancellation; joining them without it would not return.
  ctx.Cancel();
  tasks.clear();  // joined before the ends go
}

}  // namespace
}  // namespace qd::transfer

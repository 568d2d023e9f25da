// One session over a real signalling server: an agent end registers and approves, a technician
// end joins with the code, and each runs its part of the peer link on a task of its own (which
// the caller may first move into a network namespace).
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "signal/signal.h"

namespace qd::transport::testsession {

using namespace std::chrono_literals;

struct EndResult {
  std::string error, mode, code, remote;
  std::vector<std::string> log;
};

// Runs fn on a task of the caller's choice.
using Spawner = std::function<std::future<EndResult>(std::function<EndResult()>)>;
// Sets up and uses the link on one end, filling the result.
using LinkFn = std::function<void(signal::Signal&, const protocol::SessionInfo&, EndResult&)>;

inline Spawner plainTask() {
  return
      [](std::function<EndResult()> fn) { return std::async(std::launch::async, std::move(fn)); };
}

// Connect with opts, then one payload each way and Close. An olderEnd sets up its link as ends did
// before the relay over TLS: without a relay stream to fall back on, and so without telling the
// other end which relay path it took.
inline LinkFn exchange(std::function<Options()> opts, bool olderEnd = false) {
  return [opts, olderEnd](signal::Signal& sig, const protocol::SessionInfo& info, EndResult& r) {
    std::mutex mu;
    Options o = opts();
    o.Logf = [&](std::string_view l) {
      std::lock_guard lock(mu);
      r.log.emplace_back(l);
    };
    auto ctx = core::Context::Background().WithTimeout(60s);
    auto conn =
        olderEnd ? Establish(ctx, sig, info, std::move(o)) : sig.Connect(ctx, info, std::move(o));
    if (!conn) {
      r.error = conn.error().Message();
      return;
    }
    r.mode = (*conn)->Mode();
    r.code = (*conn)->VerificationCode();
    r.remote = (*conn)->RemoteAddr().String();
    // The other end may start its link a little later and drop what arrives before (a datagram
    // link promises no delivery): say hello until its hello arrives, then once more, which
    // finds it running, before the farewell.
    std::vector<uint8_t> hello = {'h', 'o', 'l', 'a'};
    auto until = core::SteadyClock::now() + 10s;
    bool heard = false;
    while (!heard && core::SteadyClock::now() < until) {
      if (!(*conn)->Send(hello)) break;
      auto got = (*conn)->Recv(core::Context::Background().WithTimeout(100ms));
      heard = got && *got == hello;
      if (!got && !core::Is(got.error(), core::ErrDeadlineExceeded)) break;
    }
    if (!heard) r.error = "no payload from the other end";
    (void)(*conn)->Send(hello);
    (*conn)->Close();
  };
}

inline std::pair<EndResult, EndResult> runSession(const std::string& url,
                                                  const signal::Settings& settings,
                                                  const Spawner& agentSide, const Spawner& techSide,
                                                  const LinkFn& agentLink, const LinkFn& techLink) {
  std::promise<std::string> code;
  auto codeReady = code.get_future().share();
  auto fail = [](EndResult& r, std::string what) {
    r.error = std::move(what);
    return r;
  };
  auto agent = agentSide([&]() -> EndResult {
    EndResult r;
    auto sig = signal::Signal::Dial(core::Context::Background().WithTimeout(10s), url, &settings);
    if (!sig) {
      code.set_value("");
      return fail(r, "dial: " + sig.error().Message());
    }
    auto reg =
        (*sig)->RegisterClientKeep(core::Context::Background().WithTimeout(10s), "PC-A", "", "");
    code.set_value(reg ? reg->Code : "");
    if (!reg) return fail(r, "register: " + reg.error().Message());
    if (auto j = (*sig)->WaitJoinRequest(core::Context::Background().WithTimeout(20s)); !j) {
      return fail(r, "join: " + j.error().Message());
    }
    auto info = (*sig)->Approve(core::Context::Background().WithTimeout(10s));
    if (!info || !*info) return fail(r, "approve failed");
    agentLink(**sig, **info, r);
    (*sig)->Close();
    return r;
  });
  auto tech = techSide([&]() -> EndResult {
    EndResult r;
    std::string c = codeReady.get();
    if (c.empty()) return fail(r, "no code");
    auto sig = signal::Signal::Dial(core::Context::Background().WithTimeout(10s), url, &settings);
    if (!sig) return fail(r, "dial: " + sig.error().Message());
    if (auto s = (*sig)->Send({.Type = "join", .Name = "Técnica", .Code = c}); !s) {
      return fail(r, "join: " + s.error().Message());
    }
    std::optional<protocol::SessionInfo> info;
    while (!info) {
      auto m = (*sig)->Next(core::Context::Background().WithTimeout(20s));
      if (!m) return fail(r, "waiting for the session: " + m.error().Message());
      if (m->Type == "session_started" && m->Session) info = *m->Session;
    }
    techLink(**sig, *info, r);
    (*sig)->Close();
    return r;
  });
  return {agent.get(), tech.get()};
}

inline bool logged(const EndResult& r, const std::string& prefix) {
  for (const auto& l : r.log) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

inline std::string logText(const EndResult& r) {
  std::string out;
  for (const auto& l : r.log) out += "\n  " + l;
  return out;
}

}  // namespace qd::transport::testsession

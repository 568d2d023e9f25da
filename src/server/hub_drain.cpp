// The hub's part of a graceful stop: refusing new work and sending idle agents to another
// instance while running sessions finish.
#include <fmt/format.h>

#include "server/hub.h"
#include "server/log_tags.h"

namespace qd::server {

using protocol::Message;

// The reason agents and technicians are given when the instance stops.
constexpr std::string_view kServerStopping = "server_stopping";

void Hub::sendAway(Out& out, uint64_t agent) {
  send(out, agent, Message{.Type = "session_ended", .Reason = std::string(kServerStopping)});
  closeConn(out, agent, std::string(kServerStopping));
}

void Hub::Drain(bool endRunning) {
  Out out;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    core::TimePoint now = clock_.Now();
    for (auto it = regs_.begin(); it != regs_.end();) {
      auto next = std::next(it);
      Reg& r = it->second;
      if (endRunning) endSession(out, r, "", kServerStopping);
      if (r.agent == 0 || r.tech != 0) {
        it = next;
        continue;
      }
      cancelPending(out, r, "", kServerStopping);
      sendAway(out, r.agent);
      // The code is held for reclaiming as after any disconnection: with Redis the agent gets it
      // back from the instance it reaches next.
      r.agent = 0;
      r.holdUntil = now + holdFor(r.unattended);
      log_(fmt::format("agente de {} enviado a otra instancia; código reservado", CodeTag(r.code)));
      if (shared_) {
        out.store.push_back(
            [this, code = r.code, hold = holdFor(r.unattended)] { shared_->Release(code, hold); });
        eraseReg(it);
      }
      it = next;
    }
    // Connections with nothing to wait for (technicians between requests, unregistered ones),
    // and at the end technicians whose session runs on another instance through this one.
    for (auto& [id, c] : conns_) {
      bool idle = c.kind == Kind::kNone && !c.remote;
      if (endRunning && c.kind == Kind::kProxy) {
        send(out, id,
             c.proxy->inSession
                 ? Message{.Type = "session_ended", .Reason = std::string(kServerStopping)}
                 : Message{.Type = "join_cancelled", .Reason = std::string(kServerStopping)});
        out.store.push_back([this, owner = c.proxy->owner, id, link = c.proxy->link] {
          shared_->ForwardGone(owner, id, link);
        });
        idle = true;
      }
      if (idle) closeConn(out, id, std::string(kServerStopping));
    }
    if (endRunning) proxies_.clear();
    releaseRemotes(out);
  }
  flush(out);
}

size_t Hub::RunningSessions() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [code, r] : regs_) n += r.tech != 0 ? 1 : 0;
  for (uint64_t id : proxies_) {
    auto it = conns_.find(id);
    if (it != conns_.end() && it->second.proxy && it->second.proxy->inSession) ++n;
  }
  return n;
}

}  // namespace qd::server

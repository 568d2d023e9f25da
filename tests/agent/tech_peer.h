// A technician for the session tests, built from the project's own signalling client and peer
// link: joins a code (with an optional credential), waits for the session, sets up the link and
// keeps every payload the agent sends, so that tests can wait for the ones they look for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signal/signal.h"
#include "transport/conn.h"

namespace qd::agent::testing {

using namespace std::chrono_literals;
using Payload = std::vector<uint8_t>;

class techPeer {
 public:
  // Dials the server at url trusting caPEM and asks to join code.
  static std::unique_ptr<techPeer> Join(const std::string& url, const std::string& caPEM,
                                        const std::string& code,
                                        const std::string& name = "Técnico Ruiz",
                                        const std::string& auth = "", std::string* err = nullptr) {
    signal::Settings s;
    s.TLSConfig = net::TLSConfig{.ServerName = "127.0.0.1", .RootCAsPEM = caPEM};
    auto sig = signal::Signal::Dial(core::Context::Background().WithTimeout(10s), url, &s);
    if (!sig) {
      if (err) *err = sig.error().Message();
      return nullptr;
    }
    auto t = std::unique_ptr<techPeer>(new techPeer(std::move(*sig)));
    if (auto st = t->sig_->Send({.Type = "join", .Name = name, .Code = code, .Auth = auth}); !st) {
      if (err) *err = st.error().Message();
      return nullptr;
    }
    return t;
  }

  ~techPeer() {
    if (link_) (void)link_->Close();
    if (reader_.joinable()) reader_.join();
    (void)sig_->Close();
  }

  // Waits for "session_started" and sets up the link; false (with the reason in *why) when the
  // server says something else first ("session_ended" after a refusal…) or the time passes.
  bool Start(std::string* why = nullptr, core::Duration limit = 30s) {
    auto ctx = core::Context::Background().WithTimeout(limit);
    std::optional<protocol::SessionInfo> info;
    while (!info) {
      auto m = sig_->Next(ctx);
      if (!m) {
        if (why) *why = m.error().Message();
        return false;
      }
      if (m->Type == "session_started" && m->Session) {
        info = *m->Session;
      } else if (m->Type != "join_pending") {
        if (why) *why = m->Type + " " + m->Reason;
        return false;
      }
    }
    auto link = sig_->Connect(ctx, *info, transport::Options{});
    if (!link) {
      if (why) *why = link.error().Message();
      return false;
    }
    link_ = std::move(*link);
    reader_ = std::thread([this] {
      for (;;) {
        auto p = link_->Recv(core::Context::Background());
        if (!p) break;
        std::lock_guard lock(mu_);
        got_.push_back(std::move(*p));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    return true;
  }

  transport::Conn& Link() { return *link_; }
  signal::Signal& Sig() { return *sig_; }
  std::string VerificationCode() const { return link_->VerificationCode(); }
  bool Send(const Payload& p) { return static_cast<bool>(link_->Send(p)); }

  // The first payload received at or after position *from that satisfies pred; *from moves past
  // it. None when the time passes or the link closed.
  std::optional<Payload> WaitFor(const std::function<bool(const Payload&)>& pred, size_t* from,
                                 std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; *from < got_.size(); ++*from) {
        if (pred(got_[*from])) return got_[(*from)++];
      }
      if (closed_ || cv_.wait_until(lock, until) == std::cv_status::timeout) {
        for (; *from < got_.size(); ++*from) {
          if (pred(got_[*from])) return got_[(*from)++];
        }
        return std::nullopt;
      }
    }
  }
  // The first payload of this kind byte from position *from on.
  std::optional<Payload> WaitKind(uint8_t kind, size_t* from,
                                  std::chrono::milliseconds limit = 15s) {
    return WaitFor([kind](const Payload& p) { return !p.empty() && p[0] == kind; }, from, limit);
  }
  size_t Received() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Sends p as the link's first payload, again every 250 ms (a datagram may be lost), until the
  // agent's first payload arrives or the link ends; true when the agent answered.
  bool Prove(const Payload& p, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      (void)link_->Send(p);
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 250ms, [this] { return closed_ || !got_.empty(); })) {
        return !got_.empty();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Waits until the link has ended (the agent closed it, or it timed out).
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
  }

 private:
  explicit techPeer(std::unique_ptr<signal::Signal> sig) : sig_(std::move(sig)) {}

  std::unique_ptr<signal::Signal> sig_;
  std::unique_ptr<transport::Conn> link_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Payload> got_;
  bool closed_ = false;
};

}  // namespace qd::agent::testing

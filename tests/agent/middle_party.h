// A party in the middle of a session, as a hostile signalling server would sit: it joins the
// agent's code as the technician and registers a code of its own for the technician to join, so
// that it carries every signal payload of both ends and may answer both ends' punches itself.
// It runs one of three attacks on the verification code; built on the project's signalling
// client, key schedule and peer link.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "signal/signal.h"
#include "transport/conn.h"
#include "transport/crypto.h"
#include "transport/establish.h"

namespace qd::agent::testing {

using namespace std::chrono_literals;

// Keys for the middle's two faces such that both ends would show the same verification code,
// found by a birthday search over codes: its face toward the agent (role "operator" there)
// and toward the technician (role "client" there).
struct searchResult {
  transport::keyPair towardAgent, towardTech;
  int pairs = 0;  // key pairs made on each side
};

inline std::string codeWith(const transport::keyPair& own, const std::string& peerPub,
                            const protocol::SessionInfo& s) {
  auto key = core::HexDecode(s.PunchKey);
  if (!key) return {};
  auto okm = transport::deriveKeyMaterial(own, peerPub, s.SessionID, s.Role, *key);
  if (!okm) return {};
  return transport::verificationCode(core::GetU64(okm->data() + 64));
}

// toAgent and toTech are the middle's session records (its roles and each session's keys).
inline std::optional<searchResult> birthdaySearch(const std::string& agentPub,
                                                  const protocol::SessionInfo& toAgent,
                                                  const std::string& techPub,
                                                  const protocol::SessionInfo& toTech,
                                                  int maxPairs = 20000) {
  std::map<std::string, transport::keyPair> agentSide, techSide;
  for (int i = 1; i <= maxPairs; ++i) {
    auto m = transport::newKeyPair(), n = transport::newKeyPair();
    if (!m || !n) return std::nullopt;
    const std::string cm = codeWith(*m, agentPub, toAgent), cn = codeWith(*n, techPub, toTech);
    agentSide.emplace(cm, *m);
    techSide.emplace(cn, *n);
    if (auto t = techSide.find(cm); t != techSide.end()) return searchResult{*m, t->second, i};
    if (auto a = agentSide.find(cn); a != agentSide.end()) return searchResult{a->second, *n, i};
  }
  return std::nullopt;
}

class middleParty {
 public:
  enum class Attack {
    kKeysUncommitted,  // shows keys of its choosing at once, with no commitment
    kSearchedKeys,     // commits to keys, then shows keys found by the search on the ends' keys
    kCommittedKeys,    // keeps to the keys it committed to and relays the session
  };

  // Dials the server twice: one connection registers the code the technician will be told, the
  // other asks to join the agent's code under the technician's name.
  static std::unique_ptr<middleParty> Open(const std::string& url, const std::string& caPEM,
                                           const std::string& agentCode, std::string* err) {
    signal::Settings s;
    s.TLSConfig = net::TLSConfig{.ServerName = "127.0.0.1", .RootCAsPEM = caPEM};
    auto ctx = core::Context::Background().WithTimeout(10s);
    auto agentFace = signal::Signal::Dial(ctx, url, &s),
         techFace = signal::Signal::Dial(ctx, url, &s);
    if (!agentFace || !techFace) {
      *err = "dial failed";
      return nullptr;
    }
    std::unique_ptr<middleParty> m(new middleParty(std::move(*agentFace), std::move(*techFace)));
    auto reg = m->techFace_->RegisterClientKeep(ctx, "PC-PRUEBA", "", "");
    if (!reg) {
      *err = reg.error().Message();
      return nullptr;
    }
    m->techCode_ = reg->Code;
    if (auto st = m->agentFace_->Send({.Type = "join", .Name = "Técnico Ruiz", .Code = agentCode});
        !st) {
      *err = st.error().Message();
      return nullptr;
    }
    return m;
  }

  ~middleParty() {
    for (auto* c : {&toAgent_, &toTech_}) {
      if (*c) (*c)->Close();
    }
    for (auto& t : pumps_) t.join();
    agentFace_->Close();
    techFace_->Close();
  }

  const std::string& TechCode() const { return techCode_; }

  // Waits for the agent's approval and lets the technician's request in.
  bool StartBoth(std::string* why) {
    auto ctx = core::Context::Background().WithTimeout(30s);
    while (!agentSession_) {
      auto m = agentFace_->Next(ctx);
      if (!m) return fail(why, "agent side: " + m.error().Message());
      if (m->Type == "session_started" && m->Session) agentSession_ = *m->Session;
    }
    if (auto req = techFace_->WaitJoinRequest(ctx); !req) {
      return fail(why, "technician side: " + req.error().Message());
    }
    auto info = techFace_->Approve(ctx);
    if (!info || !*info) return fail(why, "technician side: no session");
    techSession_ = **info;
    return true;
  }

  // Runs the attack; for kCommittedKeys, relays payloads between the two links from then on.
  bool Run(Attack attack, std::string* why) {
    switch (attack) {
      case Attack::kKeysUncommitted: {
        auto m = transport::newKeyPair(), n = transport::newKeyPair();
        if (!m || !n) return fail(why, "keys");
        return showKey(*agentFace_, m->pub, why) && showKey(*techFace_, n->pub, why);
      }
      case Attack::kSearchedKeys:
        return searchAndSwap(why);
      case Attack::kCommittedKeys:
        return relay(why);
    }
    return false;
  }

  // What the search found (kSearchedKeys).
  const std::optional<searchResult>& Found() const { return found_; }
  double SearchSeconds() const { return searchSeconds_; }
  std::string CodeTowardAgent() const { return toAgent_ ? toAgent_->VerificationCode() : ""; }
  std::string CodeTowardTech() const { return toTech_ ? toTech_->VerificationCode() : ""; }

 private:
  middleParty(std::unique_ptr<signal::Signal> a, std::unique_ptr<signal::Signal> t)
      : agentFace_(std::move(a)), techFace_(std::move(t)) {}

  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }

  static bool showKey(signal::Signal& face, const std::string& pub, std::string* why) {
    if (auto st = face.SendSignal(protocol::Candidates{.NAT = "unknown", .Pub = pub}); !st) {
      return fail(why, st.error().Message());
    }
    return true;
  }

  // The payload of kind from one face, parsed by parse.
  template <typename Parse>
  static auto expect(signal::Signal& face, std::string_view kind, Parse parse)
      -> decltype(parse(std::string_view())) {
    auto text = transport::recvKind(core::Context::Background(), face, 15s, kind);
    if (!text) return core::Fail(text.error());
    return parse(*text);
  }

  bool searchAndSwap(std::string* why) {
    // The ends' commitments come first; the middle has to commit before it sees a key.
    for (auto* face : {agentFace_.get(), techFace_.get()}) {
      if (auto c = expect(*face, "commit", protocol::ParseCommit); !c) {
        return fail(why, "commit: " + c.error().Message());
      }
    }
    auto m0 = transport::newKeyPair(), n0 = transport::newKeyPair();
    if (!m0 || !n0) return fail(why, "keys");
    auto commit = [](const transport::keyPair& k, const protocol::SessionInfo& s) {
      return protocol::Marshal(
          protocol::Commit{.Hash = transport::commitmentOf(k.pub, s.SessionID, s.Role)});
    };
    if (!agentFace_->SendSignal(commit(*m0, *agentSession_)) ||
        !techFace_->SendSignal(commit(*n0, *techSession_))) {
      return fail(why, "sending the commitments");
    }
    auto a = expect(*agentFace_, "candidates", protocol::ParseCandidates);
    auto t = expect(*techFace_, "candidates", protocol::ParseCandidates);
    if (!a || !t) return fail(why, "the ends' candidates did not come");
    const auto start = core::SteadyClock::now();
    found_ = birthdaySearch(a->Pub, *agentSession_, t->Pub, *techSession_);
    searchSeconds_ = std::chrono::duration<double>(core::SteadyClock::now() - start).count();
    if (!found_) return fail(why, "the search found nothing");
    return showKey(*agentFace_, found_->towardAgent.pub, why) &&
           showKey(*techFace_, found_->towardTech.pub, why);
  }

  bool relay(std::string* why) {
    auto ctx = core::Context::Background().WithTimeout(30s);
    auto techLink = std::async(std::launch::async, [&] {
      transport::Options o;
      o.IncludeLoopback = true;
      return techFace_->Connect(ctx, *techSession_, std::move(o));
    });
    transport::Options o;
    o.IncludeLoopback = true;
    auto agentLink = agentFace_->Connect(ctx, *agentSession_, std::move(o));
    auto tl = techLink.get();
    if (!agentLink) return fail(why, "toward the agent: " + agentLink.error().Message());
    if (!tl) return fail(why, "toward the technician: " + tl.error().Message());
    toAgent_ = std::move(*agentLink);
    toTech_ = std::move(*tl);
    // Every payload read in clear and passed on.
    auto pump = [](transport::Conn* from, transport::Conn* to) {
      for (;;) {
        auto p = from->Recv(core::Context::Background());
        if (!p) return;
        (void)to->Send(*p);
      }
    };
    pumps_.emplace_back(pump, toAgent_.get(), toTech_.get());
    pumps_.emplace_back(pump, toTech_.get(), toAgent_.get());
    return true;
  }

  std::unique_ptr<signal::Signal> agentFace_, techFace_;
  std::string techCode_;
  std::optional<protocol::SessionInfo> agentSession_, techSession_;
  std::optional<searchResult> found_;
  double searchSeconds_ = 0;
  std::unique_ptr<transport::Conn> toAgent_, toTech_;
  std::vector<std::thread> pumps_;
};

}  // namespace qd::agent::testing

// Sign-in, join tokens and computers by name.
#include "tech/identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/encoding.h"
#include "tech/session.h"

namespace qd::tech {

// Proves who the technician is to the signalling server and turns what was typed into a code to
// join. The private key signs the server's challenge at sign-in, and later a token bound to one
// code. Typed text that IsCode refuses can be looked up by CodeByName in the list the caller
// passes. Nothing is kept between calls.
core::Result<signal::SignedIn> SignIn(const core::Context& ctx, signal::Signal& sig,
                                      const unattended::PrivateKey& key) {
  auto pub = unattended::PublicOf(key);
  if (!pub) return core::Fail(pub.error());
  return sig.SignIn(ctx, unattended::PublicText(*pub),
                    [&](std::string_view challenge) -> core::Result<std::string> {
                      auto s = unattended::SignSignIn(key, challenge);
                      if (!s) return core::Fail(s.error());
                      return core::HexEncode(*s);
                    });
}

core::Result<std::string> JoinToken(const unattended::PrivateKey& key, std::string_view code) {
  // Wall-clock seconds since the epoch, taken afresh for each token.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return unattended::SignToken(key, "join", code, now);
}

// Separators are dropped first, so "123-456 789" passes, while eight digits or a letter among nine
// do not.
bool IsCode(std::string_view typed) {
  const std::string code = NormalizeCode(typed);
  return code.size() == 9 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::Result<std::string> CodeByName(std::string_view name,
                                     const std::vector<protocol::DeviceInfo>& list) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  std::vector<const protocol::DeviceInfo*> online, offline;
  for (const auto& d : list) {
    if (d.Name == name) (d.Online ? online : offline).push_back(&d);
  }
  // One online match decides, however many offline ones share the name: one online and two offline
  // give the online code.
  if (online.size() == 1) return online[0]->Code;
  if (online.size() > 1 || (online.empty() && offline.size() > 1)) {
    return core::Fail(
        core::Errorf("several computers are named \"{}\": join one by its code", name));
  }
  if (offline.size() == 1) return offline[0]->Code;
  return core::Fail(core::Errorf("no computer of yours is named \"{}\"", name));
}

}  // namespace qd::tech

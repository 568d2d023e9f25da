// The technician's identity towards the signalling server: signing in with the key, the join
// token that key signs for an unattended computer, and finding a computer of the technician's
// list by the name the technician typed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "signal/signal.h"
#include "unattended/token.h"

namespace qd::tech {

// Signs in on sig: the server's challenge signed with key.
core::Result<signal::SignedIn> SignIn(const core::Context& ctx, signal::Signal& sig,
                                      const unattended::PrivateKey& key);

// The "join" token for this code, signed now.
core::Result<std::string> JoinToken(const unattended::PrivateKey& key, std::string_view code);

// Whether what was typed is a support code (nine digits once grouping is removed).
bool IsCode(std::string_view typed);

// The code of the computer named `name` in list (the name compared exactly, blanks around it
// ignored): one online computer of that name wins over offline ones. An error naming the problem
// when none or several match.
core::Result<std::string> CodeByName(std::string_view name,
                                     const std::vector<protocol::DeviceInfo>& list);

}  // namespace qd::tech

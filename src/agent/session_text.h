// The texts of a session's dialogue: the code box with its expiry line, the control banner, the
// status block, the help and the periodic status line. Pure functions, so that every byte can be
// checked without a console.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "input/controller.h"
#include "video/sender.h"

namespace qd::agent {

// Characters (not bytes) of a UTF-8 text: "●", "«" and "»" count one each.
size_t charCount(std::string_view s);

struct codeBoxInput {
  std::string code;   // as registered; shown in groups of three when it has 9 characters
  bool same = false;  // the same code as before
  bool unattended = false;
  std::chrono::system_clock::time_point expiresAt{};  // the epoch when the server gave none
  std::chrono::system_clock::time_point now{};
};

// Everything written right after a registration: the box, the warnings and (attended) the expiry.
std::string codeBox(const codeBoxInput& in);

// The control banner: locked, controlling, or sharing only.
std::string controlBanner(const input::ControlState& st, std::string_view peerName);

struct statusInput {
  std::string banner{};
  std::optional<std::string> grantOperator{};  // a reconnect grant is present
  bool controlAllowed = false;
  bool clipboardOn = false;
};

// The status block: the banner between two lines of "=" as long as it, then the grant and
// clipboard lines that apply.
std::string statusBlock(const statusInput& in);

// The connection line: "Conexión: <mode> · captura: <capturer> · control: <injector>", the
// relay over TLS shown as "relay (TLS)".
std::string connectionLine(std::string_view mode, std::string_view capturer,
                           std::string_view injector);

// The list of commands.
std::string helpText(bool allowLock, bool hasGrant);

// The line of the 5-second ticker.
std::string statusLine(std::string_view banner, const video::SenderStats& st);

}  // namespace qd::agent

// The certificate reload on SIGHUP: the command line and the configuration file are read again
// and their -cert/-key pair replaces the running one for new connections.
#pragma once

#include <span>
#include <string>

#include "core/log_format.h"
#include "server/server.h"

namespace qd::server {

// Reloads srv's certificate pair from the options in args (the program's arguments, the
// configuration file read again); without -cert/-key the generated pair (generatedCert and
// generatedKey) is read again. Logs the outcome in format; a refused pair or file leaves the
// running pair in place. True when the new pair is in use.
bool ReloadCertificate(Server& srv, std::span<const std::string> args,
                       const std::string& generatedCert, const std::string& generatedKey,
                       core::LogFormat format);

}  // namespace qd::server

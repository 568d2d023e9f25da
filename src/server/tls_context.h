// The server's TLS settings and certificate pair in one OpenSSL context, made at start and again
// for each certificate reload; connections keep the context they were accepted with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/error.h"

namespace qd::server {

// A context serving certFile (PEM chain, server certificate first) with keyFile. A file that
// cannot be read, is not PEM, or a key that is not the certificate's is an error naming it.
core::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTLS(const std::string& certFile,
                                                                      const std::string& keyFile);

}  // namespace qd::server

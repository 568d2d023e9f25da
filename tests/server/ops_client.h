// The operators' side of the server tests: a plain HTTP GET of the metrics listener and
// promtool's verdict on a metrics page.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "support/process.h"

namespace qd::server::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET on 127.0.0.1:port; status 0 when the connection failed.
inline HttpAnswer HttpGet(uint16_t port, const std::string& path) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream s(ioc);
  beast::error_code ec;
  s.expires_after(std::chrono::seconds(10));
  s.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

// Whether `promtool check metrics` (Debian's prometheus package) accepts page without a remark;
// dir holds the page's file.
inline bool PromtoolAccepts(const std::string& page, const std::string& dir,
                            std::string* said = nullptr) {
  std::ofstream(dir + "/page.txt", std::ios::binary | std::ios::trunc) << page;
  auto r =
      qd::testing::RunProgram("/bin/sh", {"-c", "promtool check metrics < " + dir + "/page.txt"});
  if (said) *said = r.out + r.err;
  return r.exitCode == std::optional<int>(0) && (r.out + r.err).empty();
}

}  // namespace qd::server::testing

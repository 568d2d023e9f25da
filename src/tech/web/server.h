// The local HTTP and WebSocket server of the technician's page on Boost.Beast: serves the page's
// built-in files and one WebSocket at a time (a newer page takes over from an older one), each
// request checked by the guard (secret, Host, Origin).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "tech/web/guard.h"

namespace qd::tech::web {

// The open page, as the rest of the program sees it. Every call may come from any thread: the
// messages are queued and written by the server's task in the order given.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // A text message. A page that lets more than kMaxTextQueue bytes of them wait is dropped (its
  // connection closed): a page that comes back gets the whole state again.
  virtual void SendText(std::string json) = 0;
  // A picture message; refused (false, nothing queued) while more than kMaxVideoQueue bytes of
  // pictures wait for a slow page, so that the console's memory stays bounded.
  virtual bool SendVideo(std::vector<uint8_t> bytes) = 0;
};

inline constexpr size_t kMaxVideoQueue = 8u << 20;
inline constexpr size_t kMaxTextQueue = 4u << 20;
// A request's header and body must arrive within this; a slow sender would hold a slot.
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);
// The path of a download inside the page, before its token.
inline constexpr std::string_view kFilesPath = "/files/";

// The Content-Disposition header that offers a file to save under name (UTF-8).
std::string ContentDisposition(std::string_view name);

// Largest message the page may send (a clipboard text is the largest).
inline constexpr size_t kMaxPageMessage = 1u << 20;

// A file the page may download once, under "files/<token>".
struct Download {
  std::filesystem::path Path;
  std::string Name;  // offered to the browser, UTF-8
};

// What the server hands over. Every call comes from the server's task.
class PageHandler {
 public:
  virtual ~PageHandler() = default;
  // A page opened its WebSocket (the previous one, if any, has been told to go away).
  virtual void Opened(std::shared_ptr<Viewer> v) = 0;
  // A text message of the page v; v is no longer the open page when it was replaced.
  virtual void Message(const std::shared_ptr<Viewer>& v, std::string_view text) = 0;
  virtual void Closed(const std::shared_ptr<Viewer>& v) = 0;
  // A binary message of the page v (at most kMaxPageMessage bytes).
  virtual void Binary(const std::shared_ptr<Viewer>& /*v*/, std::span<const uint8_t> /*data*/) {}
  // The file behind a download token, forgotten once taken; none for an unknown token.
  virtual std::optional<Download> TakeDownload(std::string_view /*token*/) { return std::nullopt; }
};

class Server {
 public:
  struct Options {
    ListenAddr Listen;
    std::string Secret;
    core::LogFn Logf;  // refusals and failures, one line each (may be empty)
  };
  // Binds the address at once (port 0 picks one); the handler must outlive the server.
  static core::Result<std::unique_ptr<Server>> Listen(Options opts, PageHandler& handler);
  ~Server();

  // "http://127.0.0.1:PORT/<secret>/": the page's address.
  std::string URL() const;
  uint16_t Port() const;
  // Serves until ctx ends, on the calling thread; open connections are closed on the way out.
  void Run(const core::Context& ctx);

  struct impl;

 private:
  explicit Server(std::shared_ptr<impl> i);
  std::shared_ptr<impl> impl_;
};

}  // namespace qd::tech::web

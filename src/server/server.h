// qd-server's network side: a TLS listener that upgrades requests for /ws to WebSocket
// connections and hands their messages to the Hub, and the UDP address of the relay and the STUN
// responder; pings, timeouts and abuse limits live here.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "server/hub.h"
#include "server/relay_table.h"

namespace qd::server {

inline constexpr size_t kMinClusterKey = 16;

struct Config {
  std::string Listen;    // "host:port"; default "127.0.0.1:8443"; port 0 picks a free one
  std::string CertFile;  // PEM chain, server certificate first
  std::string KeyFile;   // PEM private key
  // The relay and STUN responder's "host:port"; port 0 picks a free one. Default "127.0.0.1:0",
  // so that servers inside other programs (tests) never contend for a port; the qd-server
  // program's own default is 127.0.0.1:3478. Hub.STUNServers and Hub.RelayAddr default to the
  // address it is bound to, which must then be a specific one (not 0.0.0.0 or ::), since
  // clients are sent to it.
  std::string UDP;
  HubConfig Hub;
  RelayConfig Relay;
  // Several instances sharing state: the Redis URL ("redis://[[user]:password@]host:port/db",
  // a Unix socket path or "unix:///path?db=N"); empty keeps everything in this process.
  // RedisPassword, when set, replaces the URL's. Neither is ever logged.
  std::string Redis;
  std::string RedisPassword;
  // With Redis: the key that signs the messages between instances (the same on every instance,
  // at least kMinClusterKey bytes, distinct from the Redis password); never logged.
  std::string ClusterKey;
  core::Duration PingInterval{};      // default 20s
  core::Duration IdleTimeout{};       // no frame from the peer for this long closes; default 75s
  core::Duration HandshakeTimeout{};  // TLS and HTTP upgrade; default 10s
  core::Duration SweepInterval{};     // expiry and relay silence checks; default 1s
  size_t MaxMessage = 0;              // bytes of one incoming message; default 64 KiB
  int MessageBurst = 0;               // messages a connection may send at once; default 100
  int MessagesPerSecond = 0;          // and then per second; default 20
  size_t MaxQueued = 0;               // bytes waiting to be written to one peer; default 4 MiB
  int MaxConnections = 0;             // default 100000
  // Open connections from one source address, counted from the TCP accept, so that one host
  // cannot lock everyone else out; default 1000 (room for a large office behind one NAT).
  int MaxConnsPerAddr = 0;
  int Threads = 0;  // I/O threads; default 1
  core::LogFn Log;  // session events and the listening line; default none
  void defaults();
};

class Server {
 public:
  // Binds, loads the certificate and starts serving; the listener is ready on return.
  static core::Result<std::unique_ptr<Server>> Start(Config cfg);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound addresses, "ip:port": TLS WebSocket and UDP.
  std::string Addr() const;
  std::string UDPAddr() const;
  Hub& hub();
  RelayTable& relay();
  // With Redis: subscribed and holding the instance's lease.
  bool SharedReady() const;
  // Open connections from one source address ("127.0.0.2"), upgraded or not.
  int ConnectionsFrom(const std::string& addr) const;
  // Closes the listener and every connection and joins the I/O threads. Idempotent.
  void Stop();

  // Replaces the certificate pair for connections accepted from now on; connections already
  // open keep theirs. A pair that cannot be loaded is refused and the current one stays.
  core::Status ReloadCertificate(const std::string& certFile, const std::string& keyFile);

  // The graceful stop: stops accepting, sends idle agents elsewhere (Hub::Drain), waits until the
  // running sessions have ended or `limit` has passed, ends those left, and returns once every
  // connection has closed (or a few seconds more). Stop() follows. Call from one thread, once.
  void Drain(core::Duration limit);
  // From the start of Drain on.
  bool Draining() const;

  // What the metrics show of this instance.
  struct Stats {
    int Connections = 0;       // open, counted from the TCP accept
    size_t Registrations = 0;  // live and held codes
    size_t Sessions = 0;       // running here
    size_t RelayPairings = 0;  // sessions the relay pairs
    size_t RelayStreams = 0;   // relay streams bound
    RelayStats Relay;
    uint64_t RelayBytes = 0;  // forwarded
    uint64_t STUNAnswered = 0, STUNDropped = 0;
    uint64_t STUNLimited = 0;  // left unanswered by their source's ration
    bool Shared = false;       // with Redis
    bool SharedReady = false;  // subscribed and holding the lease
  };
  Stats Snapshot() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::server

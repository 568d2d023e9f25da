// WakeFd: an eventfd that wakes a thread sleeping in poll() on it and on an X connection, for the
// threads that own or watch a connection.
#pragma once

#include <xcb/xcb.h>

namespace qd::core::x11 {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Makes the next Wait (or the one in progress) return; any thread.
  void Notify();
  // Sleeps until Notify, until c has bytes to read (c null: only Notify) or until timeoutMs
  // passes (-1: no bound); a notification is taken back.
  void Wait(xcb_connection_t* c, int timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace qd::core::x11

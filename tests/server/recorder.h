// Test support: an outbox that keeps what the hub sends a connection, parsed, in order.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "server/hub.h"

namespace qd::server {

struct Recorder : Outbox {
  std::deque<protocol::Message> got;
  bool closed = false;
  void Send(std::string text) override { got.push_back(protocol::ParseMessage(text).value()); }
  void Close(uint16_t, std::string) override { closed = true; }
  protocol::Message Pop() {
    EXPECT_FALSE(got.empty());
    if (got.empty()) return {};
    protocol::Message m = got.front();
    got.pop_front();
    return m;
  }
  // The error code of the next message, or its type.
  std::string Next() {
    protocol::Message m = Pop();
    return m.Error ? m.Error->Code : m.Type;
  }
};

}  // namespace qd::server

// Chan<T>: a bounded FIFO queue between threads. Capacity 0 is a hand-over: Send waits until a
// receiver has taken the value. Copies share the channel. After Close, Send fails and receivers
// drain what is buffered, then see the end.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/select.h"
#include "core/waiter.h"

namespace qd::core {

// Returned by operations on a closed channel.
extern const Error ErrChanClosed;

enum class RecvState { kValue, kEmpty, kClosed };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  size_t Capacity() const { return s_->capacity; }

  // Blocks until the value is buffered or, for capacity 0, taken by a receiver.
  // Fails with ErrChanClosed when the channel is (or becomes) closed before that.
  Status Send(T value) const { return sendImpl(nullptr, std::move(value)); }
  // As Send, and fails with ctx.Err() when the context ends first (the value is then not sent).
  Status Send(const Context& ctx, T value) const { return sendImpl(&ctx, std::move(value)); }

  // Buffers the value if there is room now. Never succeeds on a hand-over channel.
  bool TrySend(T value) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed || !s_->senders.empty() || s_->buf.size() >= s_->capacity) return false;
    s_->buf.push_back(std::move(value));
    s_->recvWaiters.NotifyAll();
    return true;
  }

  // Blocks until a value arrives; none when the channel is closed and drained.
  std::optional<T> Recv() const {
    RecvCase c(*this);
    Select({&c});
    return std::move(c.value);
  }

  // As Recv; fails with ctx.Err() when the context ends first, ErrChanClosed at the end.
  Result<T> Recv(const Context& ctx) const {
    RecvCase c(*this);
    EventCase done(ctx.Done());
    if (Select({&c, &done}) == 1) return Fail(ctx.Err());
    if (!c.value) return Fail(ErrChanClosed);
    return std::move(*c.value);
  }

  RecvState TryRecv(T& out) const {
    std::lock_guard lock(s_->mu);
    if (!s_->buf.empty()) {
      out = std::move(s_->buf.front());
      s_->buf.pop_front();
      // Room in the buffer: the oldest waiting sender moves its value in and is done.
      if (!s_->senders.empty()) {
        Sender* p = s_->senders.front();
        s_->senders.pop_front();
        s_->buf.push_back(std::move(p->value));
        p->taken = true;
        p->waiter->Notify();
      }
      return RecvState::kValue;
    }
    if (!s_->senders.empty()) {
      Sender* p = s_->senders.front();
      s_->senders.pop_front();
      out = std::move(p->value);
      p->taken = true;
      p->waiter->Notify();
      return RecvState::kValue;
    }
    return s_->closed ? RecvState::kClosed : RecvState::kEmpty;
  }

  // Closes the channel; waiting senders fail, waiting receivers drain and then see the end.
  // Closing twice is harmless.
  void Close() const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (Sender* p : s_->senders) p->waiter->Notify();
    s_->recvWaiters.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Values buffered now (waiting senders not counted).
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }

  // A receive as a Select case: value holds the value, or none when the channel ended.
  class RecvCase final : public SelectCase {
   public:
    explicit RecvCase(Chan ch) : ch_(std::move(ch)) {}
    bool TryComplete() override {
      T v;
      switch (ch_.TryRecv(v)) {
        case RecvState::kValue:
          value = std::move(v);
          return true;
        case RecvState::kClosed:
          value.reset();
          return true;
        case RecvState::kEmpty:
          return false;
      }
      return false;
    }
    void Subscribe(Waiter* w) override {
      std::lock_guard lock(ch_.s_->mu);
      ch_.s_->recvWaiters.Add(w);
    }
    void Unsubscribe(Waiter* w) override {
      std::lock_guard lock(ch_.s_->mu);
      ch_.s_->recvWaiters.Remove(w);
    }
    std::optional<T> value;

   private:
    Chan ch_;
  };

 private:
  // A blocked sender; lives on the sender's stack while it is listed.
  struct Sender {
    T value;
    Waiter* waiter;
    bool taken = false;
  };
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mu;
    std::deque<T> buf;
    std::deque<Sender*> senders;
    WaiterList recvWaiters;
    bool closed = false;
  };

  Status sendImpl(const Context* ctx, T value) const {
    Waiter w;
    Sender self{std::move(value), &w};
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return Fail(ErrChanClosed);
      if (s_->senders.empty() && s_->buf.size() < s_->capacity) {
        s_->buf.push_back(std::move(self.value));
        s_->recvWaiters.NotifyAll();
        return {};
      }
      s_->senders.push_back(&self);
      s_->recvWaiters.NotifyAll();
    }
    std::optional<Event> done;
    if (ctx) {
      done = ctx->Done();
      done->Subscribe(&w);
    }
    Status result;
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (self.taken) break;
        Error stop;
        if (s_->closed) {
          stop = ErrChanClosed;
        } else if (ctx && ctx->IsDone()) {
          stop = ctx->Err();
        }
        if (stop) {
          std::erase(s_->senders, &self);
          result = Fail(stop);
          break;
        }
      }
      w.Wait(std::nullopt);
    }
    if (done) done->Unsubscribe(&w);
    return result;
  }

  std::shared_ptr<State> s_;
};

}  // namespace qd::core

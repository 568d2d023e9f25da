// The relay stream's writer task and its two queues.
#include "relay/stream_writer.h"

#include <optional>

namespace qd::relay {

// The task starts inside the constructor body, after the members have been initialised, so
// writeLoop finds the mutex and both queues ready.
streamWriter::streamWriter(ws::Conn& conn) : conn_(conn) {
  task_ = std::jthread([this] { writeLoop(); });
}

streamWriter::~streamWriter() {
  Drain(core::Duration::zero());
  Join();
}

core::Status streamWriter::Push(std::span<const uint8_t> data, net::Traffic t) {
  std::unique_lock lock(mu_);
  if (stopped_) return core::Fail(net::ErrClosed);
  if (t == net::Traffic::kBulk) {
    // Sizes are in bytes. With 1200-byte packets, 54 fit (64800) and the next would make 66000,
    // above 65536, so it is counted and dropped.
    if (bulkBytes_ + data.size() > kWriteAhead) {
      ++dropped_;
      return {};
    }
    bulk_.push_back({{data.begin(), data.end()}, core::SteadyClock::now()});
    bulkBytes_ += data.size();
  } else {
    // Blocks the calling thread until the task takes enough urgent packets. Stopping also wakes
    // it, hence the second look at stopped_.
    room_.wait(lock, [&] { return stopped_ || urgentBytes_ + data.size() <= kUrgentQueue; });
    if (stopped_) return core::Fail(net::ErrClosed);
    urgent_.push_back({{data.begin(), data.end()}, core::SteadyClock::now()});
    urgentBytes_ += data.size();
  }
  work_.notify_one();
  return {};
}

void streamWriter::Drain(core::Duration limit) {
  std::unique_lock lock(mu_);
  stopped_ = true;
  bulk_.clear();
  bulkBytes_ = 0;
  room_.notify_all();
  work_.notify_all();
  // A write in progress is waited for as well, since its packet has already left the queue.
  work_.wait_for(lock, limit, [&] { return ended_ || (urgent_.empty() && !writing_); });
}

void streamWriter::Join() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ended_ = true;
    urgent_.clear();
    bulk_.clear();
    work_.notify_all();
    room_.notify_all();
  }
  // A thread cannot join itself, so a call from the task only sets the flags.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

core::Duration streamWriter::QueueDelay() const {
  std::lock_guard lock(mu_);
  // The packet being written was queued before those still in bulk_, so its time comes first.
  std::optional<core::TimePoint> oldest = inWrite_;
  if (!oldest && !bulk_.empty()) oldest = bulk_.front().queued;
  if (!oldest) return core::Duration::zero();
  return core::SteadyClock::now() - *oldest;
}

uint64_t streamWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void streamWriter::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return ended_ || !urgent_.empty() || !bulk_.empty(); });
    if (ended_) break;
    // The choice is made anew for each packet: an urgent one waits for at most the write under
    // way.
    auto& q = urgent_.empty() ? bulk_ : urgent_;
    const bool bulk = &q == &bulk_;
    pending p = std::move(q.front());
    q.pop_front();
    (bulk ? bulkBytes_ : urgentBytes_) -= p.data.size();
    room_.notify_all();
    writing_ = true;
    if (bulk) inWrite_ = p.queued;
    // Push and QueueDelay can go on while the socket blocks.
    lock.unlock();
    core::Status s = conn_.WriteMessage(ws::BinaryMessage, p.data);
    lock.lock();
    writing_ = false;
    inWrite_.reset();
    // A failed write ends the task for good; waiting Push calls wake and return ErrClosed.
    if (!s) {
      stopped_ = true;
      room_.notify_all();
      break;
    }
    work_.notify_all();  // Drain waits for the urgent queue to empty
  }
  ended_ = true;
  work_.notify_all();
}

}  // namespace qd::relay

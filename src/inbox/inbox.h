#pragma once
// The hand-over primitives between the server's tasks: the Inbox through which tasks pass
// work to a consuming task, the exit signal fired once at shut-down, the wait group that
// the main task awaits, and the one-slot result queue that carries an answer back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zolt::inbox {

// Fired once by the main task; every task waiting on it (directly or through an inbox)
// wakes. Safe for use from any task.
class ExitSignal {
 public:
  ExitSignal() = default;
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  // Fires the signal; later calls have no effect.
  void Fire() {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fired_) return;
      fired_ = true;
      wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& w : wakers) w();
  }

  bool Fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

  // Blocks until the signal fires.
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Runs wake at Fire(), or at once when the signal has fired already.
  void OnFire(std::function<void()> wake) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fired_) {
        wakers_.push_back(std::move(wake));
        return;
      }
    }
    wake();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> wakers_;
};

// A counter of running tasks that can be awaited.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // Waits at most `timeout`; returns true when the count reached zero.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// What a consumer woke up for: items may be waiting, the exit signal fired, or both.
struct Wakeup {
  bool ready = false;
  bool exit = false;
};

// A queue of items pushed by any task and drained by one consumer. Push never blocks for
// long; the consumer waits for the token that a push leaves (at most one is kept).
template <class Item>
class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void Push(Item item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
      token_ = true;
    }
    cv_.notify_one();
  }

  // Pushes every item of `items`, in order, with one wake-up of the consumer; `items` is
  // left empty (it may come back with another vector's room).
  void PushAll(std::vector<Item>& items) {
    if (items.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) {
        items_.swap(items);
      } else {
        for (Item& item : items) items_.push_back(std::move(item));
      }
      token_ = true;
    }
    items.clear();
    cv_.notify_one();
  }

  // Returns every item pushed since the previous drain, in push order.
  std::vector<Item> Drain() {
    std::vector<Item> out;
    DrainInto(out);
    return out;
  }

  // As Drain, into `out` (cleared first), so that a consumer can reuse its vector.
  void DrainInto(std::vector<Item>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(items_);
  }

  // Blocks until a token is there or `exit` fires; takes the token if there is one.
  Wakeup Wait(ExitSignal& exit) {
    SubscribeOnce(exit);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return token_ || exitSeen_; });
    Wakeup w{token_, exitSeen_};
    token_ = false;
    return w;
  }

  // As Wait, but gives up after `timeout` (both flags false).
  template <class Rep, class Period>
  Wakeup WaitFor(ExitSignal& exit, std::chrono::duration<Rep, Period> timeout) {
    SubscribeOnce(exit);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return token_ || exitSeen_; });
    Wakeup w{token_, exitSeen_};
    token_ = false;
    return w;
  }

 private:
  void SubscribeOnce(ExitSignal& exit) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (subscribed_) return;
      subscribed_ = true;
    }
    exit.OnFire([this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        exitSeen_ = true;
      }
      cv_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  bool token_ = false;
  bool exitSeen_ = false;
  bool subscribed_ = false;
};

// A requester that is told when its result has arrived instead of blocking for it. Wake
// runs on the sender's task, once per result, after the result is stored; the requester
// must outlive the send.
class Waker {
 public:
  virtual void Wake() = 0;

 protected:
  ~Waker() = default;
};

// A one-slot result queue: the consumer sends exactly one result, the requester receives
// it. Shared by both through ResultCh; safe for use from two tasks.
template <class T>
class ResultSlot {
 public:
  ResultSlot() = default;
  // A slot whose Send wakes `waker` rather than a blocked receiver; waker must outlive it.
  explicit ResultSlot(Waker* waker) : waker_(waker) {}

  // Stores the result and wakes the receiver.
  void Send(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = std::move(value);
    }
    if (waker_)
      waker_->Wake();
    else
      cv_.notify_all();
  }

  // Whether Send wakes a Waker (which costs the sender no thread wake-up) rather than a
  // blocked receiver.
  bool WakesWaker() const { return waker_ != nullptr; }

  // Takes the result if it has arrived; nullopt otherwise (nothing is taken).
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) return std::nullopt;
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

  // Blocks until the result arrives and takes it.
  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  Waker* const waker_ = nullptr;
};

template <class T>
using ResultCh = std::shared_ptr<ResultSlot<T>>;

template <class T>
ResultCh<T> NewResultCh() {
  return std::make_shared<ResultSlot<T>>();
}

// A result queue whose Send wakes `waker` (see ResultSlot(Waker*)).
template <class T>
ResultCh<T> NewResultCh(Waker* waker) {
  return std::make_shared<ResultSlot<T>>(waker);
}

}  // namespace zolt::inbox

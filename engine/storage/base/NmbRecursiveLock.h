// TNmbRecursiveLock: a mutex its holder may take again, as
// std::recursive_mutex, for locks taken and given back many times per record
// operation. The holder's nested takes touch no shared memory, and the
// first take is the plain mutex's, which glibc's recursive mutex does not
// take the fast path of.
#pragma once

#include <atomic>
#include <mutex>

namespace nmb {

class TNmbRecursiveLock {
 public:
  void lock() {
    if (owner_.load(std::memory_order_relaxed) == Self()) {
      ++depth_;
      return;
    }
    mu_.lock();
    owner_.store(Self(), std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
    if (owner_.load(std::memory_order_relaxed) == Self()) {
      ++depth_;
      return true;
    }
    if (!mu_.try_lock()) return false;
    owner_.store(Self(), std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  // REQUIRES: held by this thread.
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  // A thread's own address for the owner field: only the thread itself
  // stores it, so a thread that reads it there holds the lock.
  static const void* Self() {
    static thread_local const char tag = 0;
    return &tag;
  }
  std::mutex mu_;
  std::atomic<const void*> owner_{nullptr};
  int depth_ = 0;  // written by the holder only
};

}  // namespace nmb

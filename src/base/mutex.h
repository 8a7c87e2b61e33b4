// Locks that the thread-safety analysis knows (base/thread_annotations.h).
// Data that a lock protects is declared GUARDED_BY(that lock), so that a
// clang build with -Wthread-safety refuses every access without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace zrn {

// std::mutex, known to the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// std::shared_mutex, known to the analysis: lock() for writers,
// lock_shared() for readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) from construction to the end
// of the scope; CondVar and CondVarAny wait on it.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  // Releases the lock before the end of the scope and takes it again; the
  // guard remembers whether it holds it, so that the end of the scope
  // releases only a lock still held (as std::unique_lock does). Also the
  // BasicLockable interface that std::condition_variable_any waits through.
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

  M& mutex() const { return mu_; }

 private:
  M& mu_;
  bool held_ = true;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a SharedMutex shared from construction to the end of the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable that waits on a MutexLock: std::condition_variable
// on the Mutex's own std::mutex, which the wait releases and retakes. The
// analysis treats the lock as held throughout, as it is for the code around
// the wait. A predicate lambda is not analysed against the caller's locks:
// annotate it REQUIRES(the mutex).
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Native native(lock);
    cv_.wait(native.lock);
  }
  template <typename Pred>
  void wait(MutexLock& lock, Pred pred) {
    Native native(lock);
    cv_.wait(native.lock, std::move(pred));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& when) {
    Native native(lock);
    return cv_.wait_until(native.lock, when);
  }
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    Native native(lock);
    return cv_.wait_for(native.lock, d, std::move(pred));
  }
  template <typename Clock, typename Duration, typename Pred>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& when,
                  Pred pred) {
    Native native(lock);
    return cv_.wait_until(native.lock, when, std::move(pred));
  }

 private:
  // The std::mutex of a held MutexLock as the std::unique_lock that
  // std::condition_variable takes; it leaves the mutex held when it goes.
  struct Native {
    explicit Native(MutexLock& held) : lock(held.mutex().mu_, std::adopt_lock) {}
    ~Native() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// A condition variable whose waits also end when a stop is requested
// (std::condition_variable_any); it waits on a MutexLock or a WriterLock.
class CondVarAny {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <typename M, typename Pred>
  void wait(BasicLock<M>& lock, Pred pred) {
    cv_.wait(lock, std::move(pred));
  }
  template <typename M, typename Pred>
  bool wait(BasicLock<M>& lock, std::stop_token stop, Pred pred) {
    return cv_.wait(lock, std::move(stop), std::move(pred));
  }
  template <typename M, typename Clock, typename Duration, typename Pred>
  bool wait_until(BasicLock<M>& lock, std::stop_token stop,
                  const std::chrono::time_point<Clock, Duration>& when, Pred pred) {
    return cv_.wait_until(lock, std::move(stop), when, std::move(pred));
  }
  template <typename M, typename Rep, typename Period, typename Pred>
  bool wait_for(BasicLock<M>& lock, std::stop_token stop,
                const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock, std::move(stop), d, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace zrn

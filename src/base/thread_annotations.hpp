// Lock annotations that clang's -Wthread-safety checks at compile time, and the mutex types that
// carry them. A member a mutex guards says so where it is declared; a function that expects a
// lock held (or not held) says so in its declaration:
//
//   Mutex mu_;
//   int count_ BRIMOTH_GUARDED_BY(mu_);
//   void BumpLocked() BRIMOTH_REQUIRES(mu_);
//   void Bump() BRIMOTH_EXCLUDES(mu_) { MutexLock lock(mu_); BumpLocked(); }
//
// Other compilers see plain mutexes; the annotations cost nothing at run time. std::mutex and
// std::lock_guard carry no annotations, so code the analysis checks locks through these types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRIMOTH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIMOTH_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex) or holds one for a scope (a lock guard).
#define BRIMOTH_CAPABILITY(name) BRIMOTH_THREAD_ANNOTATION(capability(name))
#define BRIMOTH_SCOPED_CAPABILITY BRIMOTH_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held; the pointed-to data of a pointer member.
#define BRIMOTH_GUARDED_BY(x) BRIMOTH_THREAD_ANNOTATION(guarded_by(x))
#define BRIMOTH_PT_GUARDED_BY(x) BRIMOTH_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this mutex is taken after (before) the ones named.
#define BRIMOTH_ACQUIRED_AFTER(...) BRIMOTH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define BRIMOTH_ACQUIRED_BEFORE(...) BRIMOTH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the lock (exclusively, or at least shared) on entry and on return.
#define BRIMOTH_REQUIRES(...) BRIMOTH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BRIMOTH_REQUIRES_SHARED(...) \
  BRIMOTH_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it itself.
#define BRIMOTH_EXCLUDES(...) BRIMOTH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (gives back) the lock and returns (enters) with it held.
#define BRIMOTH_ACQUIRE(...) BRIMOTH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BRIMOTH_ACQUIRE_SHARED(...) \
  BRIMOTH_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BRIMOTH_RELEASE(...) BRIMOTH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BRIMOTH_RELEASE_SHARED(...) \
  BRIMOTH_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BRIMOTH_RELEASE_GENERIC(...) \
  BRIMOTH_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define BRIMOTH_TRY_ACQUIRE(...) BRIMOTH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function fails (aborts) unless the lock is held, and so proves it held afterwards.
#define BRIMOTH_ASSERT_CAPABILITY(x) BRIMOTH_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the lock named.
#define BRIMOTH_RETURN_CAPABILITY(x) BRIMOTH_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define BRIMOTH_NO_THREAD_SAFETY_ANALYSIS BRIMOTH_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brimoth {

class CondVar;

// std::mutex with annotations.
class BRIMOTH_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() BRIMOTH_ACQUIRE() { mu_.lock(); }
  void Unlock() BRIMOTH_RELEASE() { mu_.unlock(); }
  bool TryLock() BRIMOTH_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the lock is held where it cannot see it (checks nothing at run time).
  void AssertHeld() const BRIMOTH_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock/Lock release and retake it early.
class BRIMOTH_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BRIMOTH_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() BRIMOTH_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() BRIMOTH_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() BRIMOTH_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a Mutex. The caller holds the mutex and waits in a loop on its
// own condition, so the analysis sees every guarded read under the lock:
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  void Wait(Mutex& mu) BRIMOTH_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // False when the deadline passed (a wake-up may still have come at the same time).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      BRIMOTH_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) BRIMOTH_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// std::shared_mutex with annotations: many readers or one writer.
class BRIMOTH_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() BRIMOTH_ACQUIRE() { mu_.lock(); }
  void Unlock() BRIMOTH_RELEASE() { mu_.unlock(); }
  void LockShared() BRIMOTH_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() BRIMOTH_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class BRIMOTH_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) BRIMOTH_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() BRIMOTH_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class BRIMOTH_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) BRIMOTH_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() BRIMOTH_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace brimoth

// Locks that say what they guard. With clang and -Wthread-safety the
// compiler checks that data marked GUARDED_BY(L) is touched only while L is
// held and that a function marked REQUIRES(L) is called only with L held;
// other compilers see plain mutexes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TROVASK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TROVASK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TROVASK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TROVASK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TROVASK_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TROVASK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) TROVASK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TROVASK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TROVASK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TROVASK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TROVASK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace trovask {

/// A mutex the analysis knows as a capability.
class CAPABILITY("mutex") TMutex {
 public:
  void lock() ACQUIRE() { Mutex_.lock(); }
  void unlock() RELEASE() { Mutex_.unlock(); }

 private:
  friend class TUniqueLock;
  std::mutex Mutex_;
};

/// Holds a TMutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TMutex& Mutex) ACQUIRE(Mutex) : Mutex_(Mutex) { Mutex_.lock(); }
  ~TLockGuard() RELEASE() { Mutex_.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TMutex& Mutex_;
};

/// Holds a TMutex for its scope, may let it go and take it again, and waits
/// on a condition variable with it. Waits are written as loops over their
/// condition, so the analysis sees the guarded data read with the lock held.
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& Mutex) ACQUIRE(Mutex) : Lock_(Mutex.Mutex_) {}
  ~TUniqueLock() RELEASE() {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void Unlock() RELEASE() { Lock_.unlock(); }
  void Lock() ACQUIRE() { Lock_.lock(); }

  /// Waits for a notification (or a spurious wake-up); the lock is held
  /// again on return.
  void Wait(std::condition_variable& Changed) { Changed.wait(Lock_); }

  /// As Wait, for at most Timeout; false when it ran out.
  template <typename TRep, typename TPeriod>
  bool WaitFor(std::condition_variable& Changed,
               const std::chrono::duration<TRep, TPeriod>& Timeout) {
    return Changed.wait_for(Lock_, Timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> Lock_;
};

}  // namespace trovask

// Clang thread-safety attributes behind macros, and a mutex the analysis understands.
//
// Under clang with -Wthread-safety the compiler checks that members marked KIV_GUARDED_BY(mu) are touched
// only with `mu` held. Under other compilers the macros are empty. libstdc++'s std::mutex carries no
// attributes, so guarded members use kiv::Mutex with kiv::MutexLock and kiv::CondVar instead.
//
// Lock order: a mutex member declared KIV_ACQUIRED_BEFORE(other) (or `other` declared
// KIV_ACQUIRED_AFTER(it)) must not be taken while `other` is held; -Wthread-safety-beta checks it. The
// order is between declarations, so it holds for every object of the classes, and the two may be members
// of different classes (the later header names the earlier one's member, which must be accessible). The
// check sees only what one function body holds (its own locks and its KIV_REQUIRES) when it takes a
// lock: a lock taken inside a callee is not checked against the caller's, so an order that always runs
// through a call stays prose beside the declaration.
//
// Thread-safety: Mutex and CondVar are meant to be shared; a MutexLock belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_PT_GUARDED_BY(x) KIV_THREAD_ANNOTATION(pt_guarded_by(x))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_ACQUIRED_BEFORE(...) KIV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KIV_ACQUIRED_AFTER(...) KIV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kiv {

class KIV_CAPABILITY("mutex") Mutex {
 public:
  void lock() KIV_ACQUIRE() { mu_.lock(); }
  void unlock() KIV_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock/lock let a scope drop the mutex for a while (an effect that must
// run unlocked) and take it back.
class KIV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KIV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KIV_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KIV_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() KIV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex. Callers test their condition in a loop around wait, in a scope that
// holds the mutex, so the analysis sees every guarded read; or they pass the condition as a predicate
// declared KIV_REQUIRES(mu), whose body the analysis then checks on its own.
class CondVar {
 public:
  void wait(Mutex& mu) KIV_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when the time ran out (spurious wake-ups return true too; callers re-test).
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> d) KIV_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d);
  }
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> t) KIV_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool woke = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return woke;
  }

  // The predicate forms: they return once `ready()` holds; the timed one gives ready() when the time ran
  // out. `ready` runs with `mu` held. The loops are not analysed: they cannot name the predicate's mutex.
  template <class Pred>
  void wait(Mutex& mu, Pred ready) KIV_REQUIRES(mu) KIV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(mu);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> t, Pred ready)
      KIV_REQUIRES(mu) KIV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!wait_until(mu, t)) return ready();
    }
    return true;
  }
  void notify_all() { cv_.notify_all(); }
  void notify_one() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kiv

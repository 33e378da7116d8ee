/*
 * Shares one receive budget between connections. The pool tracks credit outstanding and bytes
 * held; allowance turns them into a ceiling for one connection, and credit_grant turns a ceiling
 * into an increment. A ceiling lowered for want of room sets a flag that lets a later drop in use
 * fire the wake callback.
 */
#include "platform/quic/credit.hpp"

#include <algorithm>

namespace kiv::quic {

std::uint64_t credit_allowance(const CreditFacts& f) {
  // A sum that wraps saturates, so overflow reads as no room.
  const std::uint64_t used = f.held + f.others < f.held ? UINT64_MAX : f.held + f.others;
  const std::uint64_t room = f.budget > used ? f.budget - used : 0;
  const std::uint64_t share = f.budget / std::max<std::size_t>(f.conns, 1);
  // The floor applies even with the budget used up; the window caps everything. Budget 100, used
  // 80, 4 connections, floor 10: min(20, 25) gives 20.
  return std::min(f.window, std::max(f.floor, std::min(room, share)));
}

std::uint64_t credit_grant(std::uint64_t own, std::uint64_t allowed, std::uint64_t window,
                           std::uint64_t initial) {
  if (allowed <= own || window <= own) return 0;
  const std::uint64_t step = initial / 2 + 1;
  const std::uint64_t n = std::max(allowed - own, step);
  // A step that doesn't fit yields nothing, not a partial grant: initial 100, own 60, window 100
  // needs 51 but has 40.
  return n <= window - own ? n : 0;
}

void RecvPool::join(std::uint64_t credit) {
  conns_.fetch_add(1, std::memory_order_relaxed);
  outstanding_.fetch_add(credit, std::memory_order_relaxed);
}

void RecvPool::leave(std::uint64_t credit) {
  conns_.fetch_sub(1, std::memory_order_relaxed);
  outstanding_.fetch_sub(credit, std::memory_order_relaxed);
  wake_if_room();
}

void RecvPool::set_held(std::uint64_t bytes) {
  const std::uint64_t before = held_.exchange(bytes, std::memory_order_relaxed);
  if (bytes < before) wake_if_room();
}

std::uint64_t RecvPool::allowance(std::uint64_t own, std::uint64_t window) {
  const std::uint64_t all = outstanding();
  CreditFacts f;
  f.window = window;
  f.floor = floor_;
  f.budget = budget_;
  f.held = held();
  f.others = all > own ? all - own : 0;
  f.conns = conns();
  const std::uint64_t credit = credit_allowance(f);
  // What it would get with the whole budget free: less is for want of room.
  CreditFacts free = f;
  free.held = free.others = 0;
  if (credit < credit_allowance(free)) waiting_.store(true, std::memory_order_relaxed);
  return credit;
}

void RecvPool::on_room(std::function<void()> wake) {
  MutexLock lk(wake_mu_);
  wake_ = std::move(wake);
}

void RecvPool::wake_if_room() {
  if (!waiting_.load(std::memory_order_relaxed)) return;
  const std::uint64_t used = held() + outstanding();
  if (used >= budget_ || budget_ - used < floor_) return;
  // Of several racing callers, the exchange lets one through to wake.
  if (!waiting_.exchange(false, std::memory_order_relaxed)) return;
  MutexLock lk(wake_mu_);
  if (wake_) wake_();
}

}  // namespace kiv::quic

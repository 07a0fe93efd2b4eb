// A frame budget whose hold cannot be made: the program's operator new is replaced here, in a
// binary of its own, so that one allocation can be made to fail.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "tavmir_capture/frame_budget.hpp"

namespace {

std::atomic<bool> fail_next{false};

}  // namespace

void* operator new(std::size_t size) {
  if (fail_next.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (GoogleTest's own), so that nothing is freed by another allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tavmir_capture::capture::FrameBudget;
using tavmir_capture::capture::SessionBudget;
using namespace std::chrono_literals;

// The bytes of a take whose hold fails are the budget's again: the source and its session
// take as much as before.
TEST(FrameBudgetAllocation, AHoldThatCannotBeMadeGivesItsBytesBack) {
  SessionBudget session(1000, 0ms);
  FrameBudget source = session.source(1000, 2, 2, {});
  for (int round = 0; round < 3; ++round) {
    fail_next = true;
    EXPECT_THROW(source.take(400), std::bad_alloc);
    EXPECT_FALSE(fail_next);  // the take's own allocation failed, not a later one
    EXPECT_EQ(source.held(), 0u);
    EXPECT_EQ(session.held(), 0u);
  }
  auto a = source.take(400);
  auto b = source.take(400);
  EXPECT_TRUE(a && b);
  EXPECT_EQ(session.held(), 800u);
  EXPECT_EQ(source.refused(), 0u);
}

}  // namespace

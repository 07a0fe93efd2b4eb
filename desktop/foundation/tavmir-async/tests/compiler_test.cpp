// g++ 12.2 destroys an aggregate or closure temporary that is created inside a co_await
// expression twice. The code base therefore names such values before awaiting; these are
// the forms it relies on, checked for exactly one destruction each.
#include <gtest/gtest.h>

#include "tavmir_async/async.hpp"

namespace ta = tavmir_async;

namespace compiler_test {

int live = 0;
struct Counted {
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};
struct Aggregate {
  Counted c;
};

ta::Task<int> take(Aggregate a) {
  (void)a;
  co_return 1;
}
ta::Task<int> take_counted(Counted c) {
  (void)c;
  co_return 1;
}

TEST(Compiler, CoAwaitFormsTheCodeBaseUses) {
  auto rt = ta::Runtime::current_thread();
  rt.block_on([]() -> ta::Task<void> {
    Counted kept;
    int before = live;
    Aggregate named{Counted()};
    co_await take(std::move(named));
    co_await take_counted(Counted());
    auto lambda = [kept]() -> ta::Task<void> { co_return; };
    co_await lambda();
    auto op = ta::sleep_op(std::chrono::milliseconds(0));
    co_await ta::select(std::move(op));
    co_await ta::select(ta::sleep_op(std::chrono::milliseconds(0)));
    EXPECT_EQ(live, before + 2);  // `named` and `lambda` are still alive
  }());
  EXPECT_EQ(live, 0);
}

}  // namespace compiler_test

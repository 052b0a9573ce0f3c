/*
 * Checks a cell that builds its value on first request and shares it between copies, under racing
 * threads and through copy, move and reset. Identity is tested by comparing addresses, because two
 * separately built vectors could hold equal contents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "model/once_cell.hpp"

namespace tarnvelde::model {
namespace {

TEST(OnceCell, ReadersRacingForTheFirstValueAllGetThePublishedOne) {
  for (int round = 0; round < 20; ++round) {
    OnceCell<std::vector<int>> cell;
    std::atomic<int> builds{0};
    // Holds the workers back until all eight have been started, so that their first calls overlap.
    std::atomic<bool> go{false};
    std::vector<const std::vector<int>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        seen[t] = &cell.get_or_init([&] {
          builds.fetch_add(1);
          return std::vector<int>{t};
        });
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    // Racing threads may each run their own builder, so the count is only bounded below; the
    // address check proves that a single result was published.
    ASSERT_GE(builds.load(), 1);
    for (const auto* v : seen) EXPECT_EQ(v, seen[0]);
    // Later readers keep the published value and build nothing.
    EXPECT_EQ(&cell.get_or_init([]() -> std::vector<int> { throw std::logic_error("built again"); }), seen[0]);
  }
}

TEST(OnceCell, CopiesShareTheValueAndOutliveTheOriginal) {
  auto copy = std::make_unique<OnceCell<std::vector<int>>>();
  const std::vector<int>* value = nullptr;
  {
    OnceCell<std::vector<int>> cell;
    EXPECT_FALSE(cell.filled());
    // A throwing builder leaves the cell empty, so the next call builds afresh.
    EXPECT_THROW(cell.get_or_init([]() -> std::vector<int> { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(cell.filled());
    value = &cell.get_or_init([] { return std::vector<int>(1000, 3); });
    *copy = cell;
    OnceCell<std::vector<int>> moved(std::move(cell));
    EXPECT_EQ(&moved.get_or_init([] { return std::vector<int>(); }), value);
    // Resetting this holder must not touch the copy, which alone keeps the value alive after the
    // block.
    moved.reset();
    EXPECT_FALSE(moved.filled());
  }
  ASSERT_TRUE(copy->filled());
  EXPECT_EQ(&copy->get_or_init([] { return std::vector<int>(); }), value);
  EXPECT_EQ(value->size(), 1000u);
  copy->share(OnceCell<std::vector<int>>());
  EXPECT_FALSE(copy->filled());
}

}  // namespace
}  // namespace tarnvelde::model

// A process that exits while pool workers train: everything with static
// storage duration that the workers use outlives the exit handlers, so the
// process ends with its own status instead of a crash in a worker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "training/api.hpp"
#include "training/eval.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

class TrainingAtExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::atomic<std::uint64_t> g_rounds{0};

// Trains without end on the process pool from a thread nobody joins, and
// exits once a few rounds are done.
[[noreturn]] void exit_while_training() {
  // Never freed: the workers read them until the process ends. Missing cells
  // and more rows than the feature-parallel build takes send the larger
  // nodes through the row-chunked build and its shared partial buffers.
  const auto* dtrain = new data::DMatrix(testing::regression_set(300'000, 4, 3, true));
  const auto* params = new config::TrainingParams(testing::params_of({{"max_depth", 6}, {"max_bin", 64}}));
  std::thread([dtrain, params] {
    auto pool = pool::process_pool();
    if (!pool) std::abort();
    (*pool)->install([&] {
      for (;;) {
        Trainer t = Trainer::on_round(testing::trainer_of(*params, *dtrain, 1'000'000),
                                      [](std::span<const double>, std::uint64_t, const EvalHistory*) {
                                        g_rounds.fetch_add(1, std::memory_order_relaxed);
                                        return false;
                                      });
        (void)Trainer::train(std::move(t));
      }
    });
  }).detach();
  while (g_rounds.load(std::memory_order_relaxed) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::fputs("[exiting]\n", stderr);
  // A worker's report of freed memory can deadlock against the sanitizer's
  // own exit-time leak check: end such a hang by signal, as a failure.
  ::alarm(60);
  std::exit(0);
}

TEST_F(TrainingAtExit, ProcessEndsWithItsStatusWhileWorkersTrain) {
  EXPECT_EXIT(exit_while_training(), ::testing::ExitedWithCode(0), "\\[exiting\\]");
}

}  // namespace
}  // namespace tarnvelde::training

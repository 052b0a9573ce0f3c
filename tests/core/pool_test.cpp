#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "pool/sized.hpp"
#include "pool/work_deque.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::pool {
namespace {

using namespace std::chrono_literals;

// Threads of this process, from /proc/self/task.
std::size_t thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// An exited thread can linger in /proc for a moment after it was joined.
std::size_t settled_thread_count(std::size_t expected) {
  std::size_t n = thread_count();
  for (int k = 0; k < 400 && n != expected; ++k) {
    std::this_thread::sleep_for(5ms);
    n = thread_count();
  }
  return n;
}

std::shared_ptr<ThreadPool> make_pool(std::size_t n) {
  auto p = ThreadPool::build(n);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? *p : nullptr;
}

// Spins until `count` reaches `target` or a generous deadline passes.
bool await_count(const std::atomic<int>& count, int target) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The worker indices that ran one of `tasks` tasks that wait for each other:
// each task only finishes once all have started, so every task needs its own
// worker.
std::set<long> indices_of_a_barrier(std::size_t tasks, bool& completed) {
  std::atomic<int> arrived{0};
  std::vector<long> seen(tasks, -2);
  std::atomic<bool> ok{true};
  for_each_index(0, tasks, [&](std::size_t i) {
    seen[i] = current_worker_index();
    arrived.fetch_add(1);
    if (!await_count(arrived, static_cast<int>(tasks))) ok = false;
  });
  completed = ok.load();
  return std::set<long>(seen.begin(), seen.end());
}

// ---------------------------------------------------------------------------

TEST(PoolSized, ZeroRunsOnTheCallerWithoutAThread) {
  const std::size_t before = thread_count();
  const std::thread::id caller = std::this_thread::get_id();
  auto r = run_with_nthread(0, [&]() -> Result<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(current_pool(), nullptr);
    EXPECT_EQ(thread_count(), before);
    return 7;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(thread_count(), before);

  // On a worker, nthread = 0 stays in that worker's pool.
  auto pool = make_pool(2);
  ThreadPool* inside = nullptr;
  pool->install([&] {
    auto rr = run_with_nthread(0, [&]() -> Result<int> {
      inside = current_pool();
      return 1;
    });
    EXPECT_TRUE(rr.has_value());
  });
  EXPECT_EQ(inside, pool.get());
}

TEST(PoolSized, DedicatedPoolHasExactlyTheRequestedWorkersAndIsGoneAfter) {
  const std::size_t before = thread_count();
  for (std::size_t n : {std::size_t{4}, std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(n);
    auto r = run_with_nthread(n, [&]() -> Result<std::size_t> {
      EXPECT_NE(current_pool(), nullptr);
      EXPECT_EQ(current_num_threads(), n);
      EXPECT_EQ(current_pool()->num_threads(), n);
      EXPECT_EQ(thread_count(), before + n);
      bool completed = false;
      const std::set<long> seen = indices_of_a_barrier(n, completed);
      EXPECT_TRUE(completed);
      EXPECT_EQ(seen.size(), n);
      EXPECT_GE(*seen.begin(), 0);
      EXPECT_LT(*seen.rbegin(), static_cast<long>(n));
      return n;
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, n);
    // Each call builds its own pool and leaves no worker behind.
    EXPECT_EQ(settled_thread_count(before), before);
  }
}

TEST(PoolSized, ErrorsOfTheWorkAndOfTheSize) {
  const std::size_t before = thread_count();
  // The work's own error arrives unchanged, not as a parameter error.
  auto r = run_with_nthread(3, []() -> Result<int> {
    return fail(Error::invalid_data("labels", "all labels must be finite"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "invalid labels: all labels must be finite");
  EXPECT_EQ(settled_thread_count(before), before);

  bool ran = false;
  for (std::size_t n : {std::size_t{4097}, std::size_t{1000000000}}) {
    auto big = run_with_nthread(n, [&]() -> Result<int> {
      ran = true;
      return 0;
    });
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), Error::Kind::InvalidParameter);
    EXPECT_EQ(big.error().to_string(),
              text::cat("invalid parameter `nthread`: must be at most 4096, got ", n));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(thread_count(), before);

  // A failure thrown by the work reaches the caller; the pool still goes.
  EXPECT_THROW((void)run_with_nthread(2, []() -> Result<int> {
                 error::internal_failure("work failed");
               }),
               error::InternalError);
  EXPECT_EQ(settled_thread_count(before), before);
}

TEST(PoolSized, ThreadsThatCannotStartGiveTheSystemReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits conflict with the sanitizer's shadow memory";
#else
  // In a child: cap the address space so that thread stacks cannot be mapped.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for 256 MiB more than mapped now: far fewer than 4096 stacks.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) ::_exit(9);
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (256ul << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(10);
    auto r = run_with_nthread(4096, []() -> Result<int> { ::_exit(11); });
    if (r.has_value()) ::_exit(12);
    const auto* p = r.error().get_if<Error::InvalidParameter>();
    if (p == nullptr || p->name != "nthread") ::_exit(13);
    if (p->message != std::system_category().message(EAGAIN)) ::_exit(14);
    // Workers started before the failure were shut down: one thread left.
    if (settled_thread_count(1) != 1) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(PoolSized, SameResultAtOneAndEightWorkers) {
  std::vector<float> values(1 << 20);
  std::uint64_t s = 12345;
  for (float& v : values) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / 1024.0f;
  }
  const auto sums = testing::expect_same_at_1_and_8([&] {
    constexpr std::size_t kChunk = 4096;
    std::vector<double> per_chunk((values.size() + kChunk - 1) / kChunk);
    for_each_chunk(0, values.size(), kChunk, [&](std::size_t lo, std::size_t hi) {
      double acc = 0;
      for (std::size_t i = lo; i < hi; ++i) acc += values[i];
      per_chunk[lo / kChunk] = acc;
    });
    return per_chunk;
  });
  EXPECT_EQ(sums.size(), values.size() / 4096);
}

// ---------------------------------------------------------------------------

std::uint64_t fib(std::uint64_t n) {
  if (n < 2) return n;
  std::uint64_t x = 0, y = 0;
  join([&] { x = fib(n - 1); }, [&] { y = fib(n - 2); });
  return x + y;
}

TEST(PoolJoin, NestedJoinsAndLoopsCoverEveryIndexOnce) {
  for (std::size_t n : {1, 2, 8}) {
    SCOPED_TRACE(n);
    auto pool = make_pool(n);
    EXPECT_EQ(pool->install([] { return fib(24); }), 46368u);

    constexpr std::size_t kN = 100003;
    std::vector<std::atomic<int>> hits(kN);
    pool->install([&] {
      for_each_index(0, kN, [&](std::size_t i) { hits[i].fetch_add(1); });
    });
    for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(hits[i].load(), 1) << i;

    // Adaptive pieces tile the range, none below the minimum length.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::mutex mu;
    pool->install([&] {
      for_range(10, kN, 1000, [&](std::size_t lo, std::size_t hi) {
        std::lock_guard<std::mutex> g(mu);
        pieces.emplace_back(lo, hi);
      });
    });
    std::sort(pieces.begin(), pieces.end());
    std::size_t at = 10;
    for (auto [lo, hi] : pieces) {
      ASSERT_EQ(lo, at);
      ASSERT_GE(hi - lo, 1000u);
      at = hi;
    }
    EXPECT_EQ(at, kN);
  }
}

TEST(PoolJoin, ParallelSumEqualsTheSerialOne) {
  constexpr std::size_t kN = 1000000;
  constexpr std::size_t kChunk = 1000;
  std::uint64_t serial = 0;
  for (std::size_t i = 0; i < kN; ++i) serial += i * i % 1009;

  auto parallel_sum = [&] {
    std::vector<std::uint64_t> slots(kN / kChunk, 0);
    for_each_chunk(0, kN, kChunk, [&](std::size_t lo, std::size_t hi) {
      std::uint64_t acc = 0;
      for (std::size_t i = lo; i < hi; ++i) acc += i * i % 1009;
      slots[lo / kChunk] += acc;
    });
    return std::accumulate(slots.begin(), slots.end(), std::uint64_t{0});
  };
  auto pool = make_pool(8);
  EXPECT_EQ(pool->install(parallel_sum), serial);
  EXPECT_EQ(parallel_sum(), serial);  // off-pool: through the process pool

  // Chunk edges: the last chunk is short, an empty range runs nothing.
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::mutex mu;
  for_each_chunk(5, 27, 10, [&](std::size_t lo, std::size_t hi) {
    std::lock_guard<std::mutex> g(mu);
    chunks.emplace_back(lo, hi);
  });
  std::sort(chunks.begin(), chunks.end());
  const std::vector<std::pair<std::size_t, std::size_t>> want{{5, 15}, {15, 25}, {25, 27}};
  EXPECT_EQ(chunks, want);
  int calls = 0;
  for_each_chunk(7, 7, 10, [&](std::size_t, std::size_t) { ++calls; });
  for_each_index(3, 2, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(PoolJoin, FailuresReachTheCallerAfterEveryOtherTaskFinished) {
  constexpr std::size_t kChunks = 64;
  auto failing_loop = [&] {
    std::atomic<int> done{0};
    try {
      for_each_chunk(0, kChunks, 1, [&](std::size_t lo, std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(lo % 7 * 50));
        if (lo == 17) error::internal_failure("chunk 17 failed");
        done.fetch_add(1);
      });
    } catch (const error::InternalError& e) {
      EXPECT_EQ(e.message(), "chunk 17 failed");
      return done.load();
    }
    return -1;
  };
  EXPECT_EQ(failing_loop(), 63);  // off-pool, through the process pool
  for (std::size_t n : {1, 4}) {
    auto pool = make_pool(n);
    EXPECT_EQ(pool->install(failing_loop), 63) << n;
  }

  // Both halves fail: a's failure wins, and b ran to its end anyway, whether
  // it ran on the joining worker or was taken by another one.
  for (bool wait_for_b : {false, true}) {
    auto pool = make_pool(2);
    std::atomic<int> b_started{0};
    std::atomic<bool> b_finished{false};
    try {
      pool->install([&] {
        join(
            [&] {
              if (wait_for_b) {
                EXPECT_TRUE(await_count(b_started, 1));
              }
              throw std::runtime_error("a");
            },
            [&] {
              b_started = 1;
              b_finished = true;
              throw std::runtime_error("b");
            });
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "a");
    }
    EXPECT_TRUE(b_finished.load());
  }
  // Only b fails (on a thread other than the joining one).
  auto pool = make_pool(2);
  std::atomic<int> b_started{0};
  EXPECT_THROW(pool->install([&] {
                 join([&] { EXPECT_TRUE(await_count(b_started, 1)); },
                      [&] {
                        b_started = 1;
                        error::internal_failure("b");
                      });
               }),
               error::InternalError);
}

TEST(PoolJoin, MigratedFlagTellsWhereTheClosureRan) {
  auto pool = make_pool(2);
  std::atomic<int> b_started{0};
  bool a_migrated = true, b_migrated = false;
  pool->install([&] {
    const std::thread::id joiner = std::this_thread::get_id();
    join_context(
        [&](bool m) {
          a_migrated = m;
          EXPECT_TRUE(await_count(b_started, 1));
        },
        [&](bool m) {
          b_migrated = m;
          EXPECT_NE(std::this_thread::get_id(), joiner);
          b_started = 1;
        });
  });
  EXPECT_FALSE(a_migrated);
  EXPECT_TRUE(b_migrated);
}

TEST(PoolJoin, SerialScopeKeepsItsThreadOffThePool) {
  auto pool = make_pool(4);
  pool->install([&] {
    EXPECT_EQ(current_num_threads(), 4u);
    const std::thread::id me = std::this_thread::get_id();
    {
      const SerialScope outer;
      {
        const SerialScope inner;
        EXPECT_EQ(current_num_threads(), 1u);
      }
      EXPECT_EQ(current_num_threads(), 1u);
      // Every index runs on this thread, in order; a failure still comes
      // back after the other side ran.
      std::vector<std::size_t> order;
      for_each_index(0, 64, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), me);
        order.push_back(i);
      });
      std::vector<std::size_t> expected(64);
      std::iota(expected.begin(), expected.end(), std::size_t{0});
      EXPECT_EQ(order, expected);
      bool b_ran = false;
      EXPECT_THROW(join([] { error::internal_failure("a"); }, [&] { b_ran = true; }),
                   error::InternalError);
      EXPECT_TRUE(b_ran);
    }
    EXPECT_EQ(current_num_threads(), 4u);
    // Tasks other workers pick up are not in the scope.
    std::atomic<int> wide{0};
    {
      const SerialScope scope;
      std::thread other([&] { pool->install([&] { wide = static_cast<int>(current_num_threads()); }); });
      other.join();
    }
    EXPECT_EQ(wide.load(), 4);
  });
}

TEST(PoolInstall, InlineOnOwnWorkerAndAcrossPools) {
  auto a = make_pool(1);
  auto b = make_pool(3);
  // On its own worker install runs inline.
  a->install([&] {
    const long index = current_worker_index();
    const std::thread::id me = std::this_thread::get_id();
    a->install([&] {
      EXPECT_EQ(current_worker_index(), index);
      EXPECT_EQ(std::this_thread::get_id(), me);
    });
  });

  // A worker of A installs into B and waits; meanwhile it keeps running A's
  // jobs. A has a single worker, so the flag the B job waits for can only be
  // set by that waiting worker.
  std::atomic<int> flag{0};
  bool b_saw_b = false;
  std::size_t b_threads = 0;
  std::uint64_t sum = 0;
  a->install([&] {
    join(
        [&] {
          sum = b->install([&] {
            b_saw_b = current_pool() == b.get();
            b_threads = current_num_threads();
            EXPECT_TRUE(await_count(flag, 1));
            std::vector<std::uint64_t> parts(100);
            for_each_chunk(0, 100000, 1000, [&](std::size_t lo, std::size_t hi) {
              for (std::size_t i = lo; i < hi; ++i) parts[lo / 1000] += i;
            });
            return std::accumulate(parts.begin(), parts.end(), std::uint64_t{0});
          });
        },
        [&] { flag = 1; });
    EXPECT_EQ(current_pool(), a.get());
  });
  EXPECT_TRUE(b_saw_b);
  EXPECT_EQ(b_threads, 3u);
  EXPECT_EQ(sum, std::uint64_t{99999} * 100000 / 2);

  // A failure thrown in B reaches the worker of A that installed it.
  a->install([&] {
    EXPECT_THROW(b->install([] { error::internal_failure("in b"); }), error::InternalError);
  });
}

TEST(PoolInstall, ManyCallersAtOnce) {
  auto pool = make_pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        std::vector<int> v(64, 0);
        pool->install([&] {
          for_each_chunk(0, v.size(), 3, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) v[i] = t + k;
          });
        });
        for (int x : v) wrong += x != t + k;
        // Small off-pool loops too (through the process pool).
        std::atomic<int> n{0};
        for_each_index(0, 5, [&](std::size_t) { n.fetch_add(1); });
        wrong += n.load() != 5;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PoolLifecycle, ShutdownBuildAndDefaults) {
  // Building refuses a size outside 1..4096.
  for (std::size_t n : {std::size_t{0}, kMaxThreads + 1}) {
    auto p = ThreadPool::build(n);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), text::cat("the thread count must be between 1 and 4096, got ", n));
  }

  const std::size_t before = thread_count();
  auto pool = make_pool(3);
  EXPECT_EQ(pool->num_threads(), 3u);
  EXPECT_EQ(thread_count(), before + 3);
  pool->shutdown();
  pool->shutdown();  // idempotent
  EXPECT_EQ(settled_thread_count(before), before);
  EXPECT_THROW(pool->install([] {}), error::InternalError);

  // Shut down from one of its own workers, and dropped there: the workers
  // are detached and finish on their own.
  auto own = make_pool(2);
  ThreadPool& raw = *own;
  raw.install([&] {
    own->shutdown();
    own.reset();
  });
  EXPECT_EQ(settled_thread_count(before), before);

  // Off-pool callers see the process pool's size.
  auto pp = process_pool();
  ASSERT_TRUE(pp.has_value());
  EXPECT_EQ(current_num_threads(), (*pp)->num_threads());
  EXPECT_EQ(current_pool(), nullptr);
  EXPECT_EQ(current_worker_index(), -1);
  EXPECT_FALSE(is_process_pool_worker());
  bool inside = false;
  (*pp)->install([&] { inside = is_process_pool_worker(); });
  EXPECT_TRUE(inside);
  make_pool(2)->install([&] { inside = is_process_pool_worker(); });
  EXPECT_FALSE(inside);
}

TEST(PoolLifecycle, DefaultSizeFromTheEnvironment) {
  const char* saved = std::getenv("TARNVELDE_NUM_THREADS");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::unsetenv("TARNVELDE_NUM_THREADS");
  const std::size_t cpus = default_num_threads();
  EXPECT_GE(cpus, 1u);
  struct Case {
    const char* value;
    std::size_t want;
  };
  const Case cases[] = {
      {"3", 3},        {"0012", 12},   {"4096", 4096}, {"0004096", 4096},
      {"4097", cpus},  {"10000", cpus}, {"99999999999999999999999", cpus},
      {"0", cpus},     {"000", cpus},   {"", cpus},     {"-2", cpus},
      {"+3", cpus},    {"3x", cpus},    {" 3", cpus},   {"3 ", cpus},
  };
  for (const Case& c : cases) {
    ::setenv("TARNVELDE_NUM_THREADS", c.value, 1);
    EXPECT_EQ(default_num_threads(), c.want) << '"' << c.value << '"';
  }
  if (saved != nullptr) {
    ::setenv("TARNVELDE_NUM_THREADS", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TARNVELDE_NUM_THREADS");
  }
}

// ---------------------------------------------------------------------------
// Forked children. A child only reports through its exit status.

// ThreadSanitizer cannot follow threads started in a forked child.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not support threads after fork"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// Waits until every worker of `pool` has run a task, so none is still in its
// start-up when the test forks (the sanitizer allocators hold locks there that
// a child would inherit taken).
void settle(ThreadPool& pool) {
  bool completed = false;
  pool.install([&] { indices_of_a_barrier(pool.num_threads(), completed); });
  ASSERT_TRUE(completed);
}

// A parallel loop in the process pool; 0 when the result is right.
int child_loop_status(ThreadPool* pool) {
  std::uint64_t sum = pool->install([] {
    std::vector<std::uint64_t> parts(1000, 0);
    for_each_chunk(0, 1000000, 1000, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) parts[lo / 1000] += i;
    });
    return std::accumulate(parts.begin(), parts.end(), std::uint64_t{0});
  });
  return sum == std::uint64_t{999999} * 1000000 / 2 ? 0 : 1;
}

TEST(PoolFork, ChildBuildsItsOwnPoolInTheNextSlot) {
  SKIP_FORK_UNDER_TSAN();
  auto parent = process_pool();
  ASSERT_TRUE(parent.has_value());
  ThreadPool* const parent_pool = *parent;
  settle(*parent_pool);
  std::atomic<int> n{0};
  for_each_index(0, 1000, [&](std::size_t) { n.fetch_add(1); });
  ASSERT_EQ(n.load(), 1000);
  const std::uint64_t g = fork_generation();

  for (bool hook : {false, true}) {
    SCOPED_TRACE(hook);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (hook) advance_fork_generation();
      auto p = process_pool();
      if (!p) ::_exit(20);
      if (*p == parent_pool) ::_exit(21);
      if (fork_generation() != g + 1) ::_exit(22);
      if (child_loop_status(*p) != 0) ::_exit(23);
      // Off-pool loops use it too; a second lookup returns the same pool.
      std::atomic<int> m{0};
      for_each_index(0, 100, [&](std::size_t) { m.fetch_add(1); });
      if (m.load() != 100) ::_exit(24);
      auto again = process_pool();
      if (!again || *again != *p) ::_exit(25);
      // A grandchild moves one slot further.
      {
        bool completed = false;
        (*p)->install([&] { indices_of_a_barrier((*p)->num_threads(), completed); });
        if (!completed) ::_exit(29);
      }
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        auto q = process_pool();
        if (!q || *q == *p || fork_generation() != g + 2) ::_exit(26);
        ::_exit(child_loop_status(*q) == 0 ? 0 : 27);
      }
      const int gs = wait_child(grandchild);
      ::_exit(gs == 0 ? 0 : 28);
    }
    EXPECT_EQ(wait_child(pid), 0);
  }
  // The parent keeps its slot and its pool.
  EXPECT_EQ(fork_generation(), g);
  auto still = process_pool();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, parent_pool);
}

TEST(PoolFork, ChildForkedFromAWorkerIsNoWorker) {
  SKIP_FORK_UNDER_TSAN();
  auto pool = make_pool(2);
  settle(*pool);
  int status = -1;
  pool->install([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (current_pool() != nullptr || current_worker_index() != -1) ::_exit(30);
      auto p = process_pool();
      if (!p) ::_exit(31);
      std::atomic<int> m{0};
      for_each_index(0, 100, [&](std::size_t) { m.fetch_add(1); });
      if (m.load() != 100) ::_exit(32);
      ::_exit(child_loop_status(*p) == 0 ? 0 : 33);
    }
    status = wait_child(pid);
  });
  EXPECT_EQ(status, 0);
}

TEST(PoolFork, GenerationsRunOutAfterTheTable) {
  SKIP_FORK_UNDER_TSAN();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Every slot up to 63 still gives a pool.
    while (fork_generation() < kPoolSlots - 1) advance_fork_generation();
    auto last = process_pool();
    if (!last || child_loop_status(*last) != 0) ::_exit(40);
    advance_fork_generation();
    auto none = process_pool();
    if (none.has_value()) ::_exit(41);
    if (none.error().kind != ProcessPoolError::Kind::TooManyForks) ::_exit(42);
    if (none.error().message != "cannot start a thread pool after 64 nested forks") ::_exit(43);
    for (int k = 0; k < 10; ++k) advance_fork_generation();
    auto still_none = process_pool();
    if (still_none || still_none.error().message != none.error().message) ::_exit(44);
    // Without a pool the primitives run serially on the caller.
    if (current_num_threads() != 1) ::_exit(45);
    std::vector<int> v(1000, 0);
    for_each_chunk(0, v.size(), 7, [&](std::size_t lo, std::size_t hi) {
      if (current_pool() != nullptr) ::_exit(46);
      for (std::size_t i = lo; i < hi; ++i) v[i] += 1;
    });
    for (int x : v)
      if (x != 1) ::_exit(47);
    ::_exit(0);
  }
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(PoolFork, RacingFirstCallsEndWithOnePool) {
  SKIP_FORK_UNDER_TSAN();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's slot has no pool yet: several threads build at once.
    std::atomic<int> ready{0};
    std::vector<ThreadPool*> got(6, nullptr);
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < got.size(); ++t) {
      ts.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(got.size())) {
        }
        auto p = process_pool();
        got[t] = p ? *p : nullptr;
      });
    }
    for (auto& t : ts) t.join();
    for (ThreadPool* p : got)
      if (p == nullptr || p != got[0]) ::_exit(50);
    ::_exit(child_loop_status(got[0]) == 0 ? 0 : 51);
  }
  EXPECT_EQ(wait_child(pid), 0);
}

// ---------------------------------------------------------------------------

TEST(PoolDeque, EveryJobIsTakenExactlyOnce) {
  constexpr int kItems = 200000;
  std::vector<int> items(kItems);
  std::vector<std::atomic<int>> taken(kItems);
  detail::WorkDeque<int> dq(16);  // small, so that it grows under the thieves
  std::atomic<bool> done{false};
  auto take = [&](int* p) { taken[p - items.data()].fetch_add(1); };
  std::vector<std::thread> thieves;
  for (int t = 0; t < 3; ++t) {
    thieves.emplace_back([&] {
      while (!done.load()) {
        int* p = nullptr;
        if (dq.steal(p) == detail::WorkDeque<int>::Steal::Success) take(p);
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    EXPECT_NO_THROW(dq.push(&items[i]));
    if (i % 3 == 0) {
      if (int* p = dq.pop()) take(p);
    }
  }
  while (int* p = dq.pop()) take(p);
  done = true;
  for (auto& t : thieves) t.join();
  int* p = nullptr;
  EXPECT_EQ(dq.steal(p), detail::WorkDeque<int>::Steal::Empty);
  EXPECT_TRUE(dq.empty());
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}

TEST(PoolJoin, ManySmallLoopsNeverStall) {
  // Workers fall asleep between calls and must be woken every time.
  auto pool = make_pool(8);
  std::uint64_t total = 0;
  for (int round = 0; round < 2000; ++round) {
    if (round % 100 == 0) std::this_thread::sleep_for(2ms);  // let them sleep
    std::vector<std::uint64_t> parts(16, 0);
    pool->install([&] {
      for_each_chunk(0, 16 * 8, 8, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) parts[lo / 8] += i;
      });
    });
    total += std::accumulate(parts.begin(), parts.end(), std::uint64_t{0});
  }
  EXPECT_EQ(total, std::uint64_t{2000} * (127 * 128 / 2));
}

TEST(PoolJoin, BlockedTasksStillReachEveryWorker) {
  // Tasks that wait for each other block their workers, so a wake-up lost
  // while workers fall asleep would hang here instead of just running slower.
  auto pool = make_pool(8);
  for (int round = 0; round < 200; ++round) {
    if (round % 10 == 0) std::this_thread::sleep_for(1ms);
    bool completed = false;
    std::set<long> seen;
    pool->install([&] { seen = indices_of_a_barrier(8, completed); });
    ASSERT_TRUE(completed) << round;
    ASSERT_EQ(seen.size(), 8u) << round;
  }
}

}  // namespace
}  // namespace tarnvelde::pool

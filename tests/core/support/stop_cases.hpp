#pragma once
// The two checks every stoppable operation passes, over a table of named
// calls that each give their result's bytes or their error's text: a signal
// set before or during the call ends it stopped, and a signal that is polled
// but never set changes no bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "pool/sized.hpp"
#include "support/stop_after.hpp"
#include "util/stop.hpp"

namespace tarnvelde::testing {

// The bytes of a result, or its error's text.
template <class T, class Bytes>
std::string bytes_or_error(const error::Result<T>& r, Bytes&& bytes) {
  return r ? bytes(*r) : "error: " + r.error().to_string();
}

using StopCall = std::function<std::string(const util::StopSignal&)>;

struct StopCase {
  const char* name;
  StopCall call;
};

// Runs `call` in a pool of 8 workers.
inline std::string run_in_pool_of_8(const StopCall& call, const util::StopSignal& stop) {
  auto r = pool::run_with_nthread(8, [&]() -> error::Result<std::string> { return call(stop); });
  return r ? *r : r.error().to_string();
}

inline void expect_set_signal_stops(const std::vector<StopCase>& cases) {
  const std::string stopped = "error: " + stopped_text();
  for (const StopCase& c : cases) {
    for (const std::uint64_t k : {0, 1, 3}) {
      StopAfter stop(k);
      EXPECT_EQ(run_in_pool_of_8(c.call, stop.signal()), stopped) << c.name << ", set from poll " << k;
      EXPECT_GT(stop.polls(), k) << c.name;
    }
  }
}

inline void expect_unset_signal_changes_no_bit(const std::vector<StopCase>& cases) {
  for (const StopCase& c : cases) {
    const std::string plain = run_in_pool_of_8(c.call, util::StopSignal{});
    ASSERT_EQ(plain.rfind("error: ", 0), std::string::npos) << c.name << ": " << plain;
    StopAfter never(kNeverStop);
    EXPECT_EQ(run_in_pool_of_8(c.call, never.signal()), plain) << c.name;
    EXPECT_GT(never.polls(), 3u) << c.name;
  }
}

}  // namespace tarnvelde::testing

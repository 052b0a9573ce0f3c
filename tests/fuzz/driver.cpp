// A small mutation fuzz driver shared by every fuzz_<name> executable.
//
//   fuzz_<name> [--seconds S] [--runs N] [--seed K] [--max-len L]
//               [--timeout S] [--crash-dir D] [--save-last] [--dump-corpus D]
//   fuzz_<name> FILE...        runs each file once (reproduces a crash)
//
// Inputs start from the target's seeds and are changed by stacked mutations:
// bit flips, byte set/insert/delete, interesting integers, UBJSON and JSON
// tokens, words taken from the seeds, chunk duplication and splices between
// corpus entries. When the core library is built with
// -fsanitize-coverage=trace-pc, an input that reaches a new edge (or a new hit
// count bucket of one) joins the corpus. The run is deterministic for a given
// --seed and --runs.
//
// On a sanitizer report the death callback writes the input being run to
// crash-<name>-<n>.bin (n: its execution number); a run longer than --timeout
// seconds is written the same way; a run that leaves memory unreachable is
// caught by a leak check after it. Without a sanitizer runtime, --save-last
// writes each input to last-<name>.bin before running it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_target.hpp"

using tarnvelde::fuzz::kTargetName;

#define FUZZ_EXPORT extern "C" __attribute__((visibility("default")))

// Sanitizer runtime hooks; null when the runtime is not linked in.
extern "C" {
void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
int __lsan_do_recoverable_leak_check() __attribute__((weak));
}

FUZZ_EXPORT const char* __asan_default_options() {
  return "abort_on_error=1:detect_leaks=1:handle_abort=1:handle_segv=1:allocator_may_return_null=0:"
         "max_allocation_size_mb=1024:detect_stack_use_after_return=0";
}
FUZZ_EXPORT const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace {

// ---- edge coverage (filled by instrumented code) ---------------------------

constexpr std::size_t kMapSize = std::size_t{1} << 16;
alignas(64) std::uint8_t g_map[kMapSize];
thread_local std::uintptr_t g_prev_pc = 0;
// The slots whose counter left 0, in that order (a counter that wraps is
// listed again), so that a run's map is read and cleared slot by slot
// instead of whole: for a small reader the full 64 KiB scan would cost more
// than the run. A count beyond the list's room means "scan everything".
std::uint32_t g_touched[kMapSize];
std::atomic<std::size_t> g_n_touched{0};

}  // namespace

FUZZ_EXPORT __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t h = (pc ^ (pc >> 15)) * 0x9E3779B1u;
  const std::size_t i = (h ^ g_prev_pc) & (kMapSize - 1);
  const std::uint8_t old = g_map[i];
  g_map[i] = static_cast<std::uint8_t>(old + 1);
  if (old == 0) {
    const std::size_t n = g_n_touched.fetch_add(1, std::memory_order_relaxed);
    if (n < kMapSize) g_touched[n] = static_cast<std::uint32_t>(i);
  }
  g_prev_pc = h >> 1;
}

namespace {

// ---- the input being run, for the crash file --------------------------------

const std::uint8_t* volatile g_current = nullptr;
volatile std::size_t g_current_size = 0;
std::atomic<std::uint64_t> g_exec{0};       // execution number of the current run
std::atomic<bool> g_running{false};
std::atomic<bool> g_crash_written{false};
char g_crash_prefix[4096];                   // "<dir>/crash-<name>-"

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_text(int fd, const char* s) { write_all(fd, reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

// Writes the current input to crash-<name>-<n>.bin once; safe in a signal or
// sanitizer death context (no allocation).
void save_current_input() {
  if (!g_running.load() || g_crash_written.exchange(true)) return;
  char path[4200];
  std::snprintf(path, sizeof path, "%s%llu.bin", g_crash_prefix, static_cast<unsigned long long>(g_exec.load()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    write_text(2, "fuzz: cannot write the crash input\n");
    return;
  }
  write_all(fd, g_current, g_current_size);
  ::close(fd);
  write_text(2, "fuzz: crash input written to ");
  write_text(2, path);
  write_text(2, "\n");
}

void on_fatal_signal(int sig) {
  save_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// ---- allocation balance of one run (leak detection) --------------------------

std::atomic<long long> g_live_delta{0};
std::atomic<bool> g_count_allocs{false};

void on_malloc(const volatile void*, std::size_t) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_live_delta.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_live_delta.fetch_sub(1, std::memory_order_relaxed);
}

// ---- randomness --------------------------------------------------------------

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool chance(unsigned one_in) { return below(one_in) == 0; }
};

// ---- mutations ---------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

const std::uint8_t kInterestingBytes[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0x81, 0xfe, 0xff, 0x20, 0x0a,
                                          '0',  '1',  '9',  '-',  '.',  'e',  '"',  '\\', 0xc0, 0xed};

const std::int64_t kInterestingInts[] = {0,          1,          -1,          2,           127,
                                         128,        -128,       -129,        255,         256,
                                         32767,      32768,      -32768,      -32769,      65535,
                                         65536,      2147483647, 2147483648LL, -2147483648LL, -2147483649LL,
                                         4294967295LL, 4294967296LL, 9007199254740992LL, INT64_MAX, INT64_MIN,
                                         0x7ff0000000000000LL, 0x7ff8000000000000LL, 0x3ff0000000000000LL,
                                         0x7f800000LL, 0x7fc00000LL, 0x3f800000LL, 1000000,  100000000};

const char* const kTokens[] = {
    // UBJSON markers and small well-formed fragments
    "{", "}", "[", "]", "$", "#", "i", "U", "I", "l", "L", "d", "D", "S", "Z", "N", "T", "F", "H", "C",
    "[$d#i\x02", "[$i#U\x04", "[#i\x01", "{#i\x01", "{$Z#i\x01", "[$Z#l\x7f\xff\xff\xff", "#L\x7f\xff\xff\xff\xff\xff\xff\xff",
    "Si\x00", "SU\xff", "Hi\x03" "1e9", "i\x01" "a", "NNNN", "[[[[[[[[", "{i\x01" "a{i\x01" "a",
    // JSON
    "null", "true", "false", "\"\"", "\"", "\\u0000", "\\ud800", "\\udc00\\ud800", "\\uffff", "\\\"", "1e309",
    "-1e309", "-0", "0.0", "NaN", "Infinity", "-Infinity", "1.7976931348623157e308", "4.9e-324",
    "18446744073709551616", "-9223372036854775809", "9223372036854775807", "4294967296", "3.4028235e38",
    "1e-46", "[]", "{}", ",", ":", "[[[[[[[[[[[[[[[[", "\"\":", "\xc3\xa9", "\xff", "\xed\xa0\x80", "0x10", "01",
    "1.", ".5", "1e", "+1", " ", "\t", "\n",
};

struct Mutator {
  Rng rng;
  std::size_t max_len;
  std::vector<std::string> dict;

  void add_words_from(const Bytes& seed) {
    std::set<std::string> have(dict.begin(), dict.end());
    std::size_t i = 0;
    while (i < seed.size() && dict.size() < 2048) {
      auto word_char = [&](std::uint8_t c) { return std::isalnum(c) || c == '_'; };
      if (!word_char(seed[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < seed.size() && word_char(seed[j])) ++j;
      if (j - i >= 3 && j - i <= 40) {
        std::string w(seed.begin() + static_cast<std::ptrdiff_t>(i), seed.begin() + static_cast<std::ptrdiff_t>(j));
        for (std::string form : {w, "\"" + w + "\"", std::string("i") + static_cast<char>(w.size()) + w,
                                 std::string("U") + static_cast<char>(w.size()) + w}) {
          if (have.insert(form).second) dict.push_back(form);
        }
      }
      i = j;
    }
  }

  void clamp(Bytes& d) const {
    if (d.size() > max_len) d.resize(max_len);
  }

  std::size_t pos(const Bytes& d, bool end_ok) { return rng.below(d.size() + (end_ok ? 1 : 0)); }

  // A chunk length: mostly short, now and then long.
  std::size_t chunk_len(std::size_t limit) {
    if (limit == 0) return 0;
    const std::size_t cap = rng.chance(8) ? limit : std::min<std::size_t>(limit, 32);
    return 1 + rng.below(cap);
  }

  void put_int(Bytes& d) {
    if (d.empty()) return;
    const std::uint64_t v = static_cast<std::uint64_t>(kInterestingInts[rng.below(std::size(kInterestingInts))]) + rng.below(3) - 1u;
    const std::size_t widths[] = {1, 2, 4, 8};
    const std::size_t w = std::min(widths[rng.below(4)], d.size());
    const std::size_t at = rng.below(d.size() - w + 1);
    const bool big = rng.below(4) != 0;  // UBJSON is big-endian
    for (std::size_t k = 0; k < w; ++k) {
      const std::size_t shift = 8 * (big ? (w - 1 - k) : k);
      d[at + k] = static_cast<std::uint8_t>(v >> shift);
    }
  }

  void put_decimal(Bytes& d) {
    // Replace a run of digits (or insert at a random place) with another number.
    static const char* const numbers[] = {"0", "-1", "1", "2", "255", "256", "65536", "2147483648",
                                          "4294967295", "4294967296", "9223372036854775808", "1e400",
                                          "-0.0", "1e-400", "nan", "1000000000", "12345678901234567890"};
    const std::string n = rng.chance(3) ? std::to_string(rng.below(100000)) : numbers[rng.below(std::size(numbers))];
    std::size_t at = pos(d, true);
    std::size_t end = at;
    if (!d.empty()) {
      for (std::size_t k = 0; k < 64 && at < d.size() && !std::isdigit(d[at]); ++k) ++at;
      if (at < d.size() && std::isdigit(d[at])) {
        end = at;
        while (end < d.size() && (std::isdigit(d[end]) || d[end] == '.' || d[end] == 'e' || d[end] == '-')) ++end;
      } else {
        at = end = std::min(at, d.size());
      }
    }
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(end));
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
  }

  void one(Bytes& d, const std::vector<Bytes>& corpus) {
    switch (rng.below(17)) {
      case 0:  // flip a bit
        if (!d.empty()) d[pos(d, false)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:  // set a byte
        if (!d.empty()) d[pos(d, false)] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:  // set an interesting byte
        if (!d.empty()) d[pos(d, false)] = kInterestingBytes[rng.below(std::size(kInterestingBytes))];
        break;
      case 3:
        put_int(d);
        break;
      case 4: {  // insert random bytes
        const std::size_t at = pos(d, true), n = 1 + rng.below(4);
        for (std::size_t k = 0; k < n; ++k) d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng.next()));
        break;
      }
      case 5: {  // delete a range
        if (d.empty()) break;
        const std::size_t at = pos(d, false);
        const std::size_t n = chunk_len(d.size() - at);
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // duplicate a chunk at another place
        if (d.empty()) break;
        const std::size_t from = pos(d, false);
        const std::size_t n = chunk_len(d.size() - from);
        const Bytes chunk(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + n));
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(pos(d, true)), chunk.begin(), chunk.end());
        break;
      }
      case 7: {  // copy a chunk over another place
        if (d.size() < 2) break;
        const std::size_t from = pos(d, false);
        const std::size_t n = chunk_len(d.size() - from);
        const std::size_t to = rng.below(d.size() - n + 1);
        std::memmove(d.data() + to, d.data() + from, n);
        break;
      }
      case 8: {  // insert a chunk of another corpus entry
        const Bytes& o = corpus[rng.below(corpus.size())];
        if (o.empty()) break;
        const std::size_t from = rng.below(o.size());
        const std::size_t n = chunk_len(o.size() - from);
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(pos(d, true)), o.begin() + static_cast<std::ptrdiff_t>(from),
                 o.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 9: {  // overwrite with a chunk of another corpus entry
        const Bytes& o = corpus[rng.below(corpus.size())];
        if (o.empty() || d.empty()) break;
        const std::size_t from = rng.below(o.size());
        const std::size_t n = std::min(chunk_len(o.size() - from), d.size());
        const std::size_t to = rng.below(d.size() - n + 1);
        std::memcpy(d.data() + to, o.data() + from, n);
        break;
      }
      case 10: {  // splice: this prefix, another entry's suffix
        const Bytes& o = corpus[rng.below(corpus.size())];
        const std::size_t cut = pos(d, true);
        const std::size_t from = rng.below(o.size() + 1);
        d.resize(cut);
        d.insert(d.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
        break;
      }
      case 11:
      case 12: {  // insert or overwrite a token
        const bool words = !dict.empty() && rng.chance(2);
        const std::string t = words ? dict[rng.below(dict.size())] : std::string(kTokens[rng.below(std::size(kTokens))]);
        const std::size_t at = pos(d, true);
        if (rng.chance(2) || at + t.size() > d.size()) {
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
        } else {
          std::memcpy(d.data() + at, t.data(), t.size());
        }
        break;
      }
      case 13:
        put_decimal(d);
        break;
      case 14:  // truncate
        d.resize(pos(d, true));
        break;
      case 15:  // small arithmetic on a byte
        if (!d.empty()) {
          std::uint8_t& b = d[pos(d, false)];
          b = static_cast<std::uint8_t>(b + static_cast<std::uint8_t>(rng.below(9)) - 4u);
        }
        break;
      case 16: {  // swap two chunks' bytes
        if (d.size() < 2) break;
        std::swap(d[pos(d, false)], d[pos(d, false)]);
        break;
      }
    }
  }

  void mutate(Bytes& d, const std::vector<Bytes>& corpus) {
    std::size_t n = 1;
    while (n < 8 && rng.chance(2)) ++n;
    for (std::size_t k = 0; k < n; ++k) one(d, corpus);
    clamp(d);
  }
};

// ---- coverage bookkeeping ------------------------------------------------------

std::uint8_t g_seen[kMapSize];
std::size_t g_edges = 0;

std::uint8_t bucket(std::uint8_t hits) {
  if (hits == 0) return 0;
  if (hits <= 3) return static_cast<std::uint8_t>(1u << (hits - 1));  // 1, 2, 3
  if (hits <= 7) return 8;
  if (hits <= 15) return 16;
  if (hits <= 31) return 32;
  if (hits <= 127) return 64;
  return 128;
}

// Folds one slot of this run's map into the seen map; true when it is new.
__attribute__((no_sanitize("address", "undefined"))) bool take_slot(std::size_t i) {
  const std::uint8_t b = bucket(g_map[i]);
  if ((b & ~g_seen[i]) == 0) return false;
  if (g_seen[i] == 0) ++g_edges;
  g_seen[i] = static_cast<std::uint8_t>(g_seen[i] | b);
  return true;
}

// Folds this run's map into the seen map; true when something new appeared.
__attribute__((no_sanitize("address", "undefined"))) bool take_new_coverage() {
  bool fresh = false;
  const std::size_t n = g_n_touched.load();
  if (n <= kMapSize) {
    for (std::size_t k = 0; k < n; ++k) fresh |= take_slot(g_touched[k]);
    return fresh;
  }
  const auto* words = reinterpret_cast<const std::uint64_t*>(g_map);
  for (std::size_t w = 0; w < kMapSize / 8; ++w) {
    if (words[w] == 0) continue;
    for (std::size_t i = w * 8; i < w * 8 + 8; ++i) fresh |= take_slot(i);
  }
  return fresh;
}

// Zeroes the map (the listed slots, or all of it when the list ran over).
__attribute__((no_sanitize("address", "undefined"))) void clear_map() {
  const std::size_t n = g_n_touched.load();
  if (n <= kMapSize) {
    for (std::size_t k = 0; k < n; ++k) g_map[g_touched[k]] = 0;
  } else {
    std::memset(g_map, 0, sizeof g_map);
  }
  g_n_touched.store(0);
}

// ---- running one input ----------------------------------------------------------

struct Options {
  double seconds = -1;
  long long runs = -1;
  std::uint64_t seed = 1;
  std::size_t max_len = 0;
  double timeout = 20;
  std::string crash_dir = ".";
  bool save_last = false;
  std::string dump_corpus;
  std::vector<std::string> files;
};

Options g_opt;
int g_leak_checks_left = 200;

bool write_file(const std::string& path, const Bytes& d) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(f);
}

// Runs one input from an exactly sized heap copy (so that any read past its
// end is caught) and reports whether it reached new coverage.
bool execute(const Bytes& input, std::uint64_t exec_no) {
  if (g_opt.save_last) write_file(g_opt.crash_dir + "/last-" + kTargetName + ".bin", input);
  auto* buf = static_cast<std::uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (buf == nullptr) {
    std::fprintf(stderr, "fuzz: out of memory\n");
    std::_Exit(3);
  }
  if (!input.empty()) std::memcpy(buf, input.data(), input.size());
  clear_map();
  g_prev_pc = 0;
  g_current = buf;
  g_current_size = input.size();
  g_exec.store(exec_no);
  g_live_delta.store(0);
  g_running.store(true);
  g_count_allocs.store(true);
  tarnvelde::fuzz::run_one(std::span<const std::uint8_t>(buf, input.size()));
  g_count_allocs.store(false);
  if (g_live_delta.load() > 0 && g_leak_checks_left > 0 && __lsan_do_recoverable_leak_check != nullptr) {
    --g_leak_checks_left;
    if (__lsan_do_recoverable_leak_check() != 0) {
      std::fprintf(stderr, "fuzz: execution %llu leaked memory\n", static_cast<unsigned long long>(exec_no));
      save_current_input();
      std::_Exit(4);
    }
  }
  g_running.store(false);
  g_current = nullptr;
  std::free(buf);
  return take_new_coverage();
}

// Ends the process when one run lasts longer than --timeout seconds.
class Watchdog {
 public:
  Watchdog() : thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    std::uint64_t last = ~std::uint64_t{0};
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
      const std::uint64_t now_exec = g_exec.load();
      const auto now = std::chrono::steady_clock::now();
      if (!g_running.load() || now_exec != last) {
        last = now_exec;
        since = now;
        continue;
      }
      if (std::chrono::duration<double>(now - since).count() > g_opt.timeout) {
        std::fprintf(stderr, "fuzz: execution %llu ran longer than %g s\n", static_cast<unsigned long long>(now_exec),
                     g_opt.timeout);
        save_current_input();
        std::_Exit(5);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

[[noreturn]] void usage(const char* bad) {
  std::fprintf(stderr,
               "fuzz: bad argument '%s'\nusage: fuzz_%s"
               " [--seconds S] [--runs N] [--seed K] [--max-len L] [--timeout S] [--crash-dir D]"
               " [--save-last] [--dump-corpus D] [FILE...]\n",
               bad, kTargetName);
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[i]);
      return argv[++i];
    };
    auto number = [&](const char* s) {
      char* end = nullptr;
      const double v = std::strtod(s, &end);
      if (end == s || *end != '\0' || !(v >= 0)) usage(s);
      return v;
    };
    if (a == "--seconds") {
      o.seconds = number(value());
    } else if (a == "--runs") {
      o.runs = static_cast<long long>(number(value()));
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(number(value()));
    } else if (a == "--max-len") {
      o.max_len = static_cast<std::size_t>(number(value()));
    } else if (a == "--timeout") {
      o.timeout = number(value());
    } else if (a == "--crash-dir") {
      o.crash_dir = value();
    } else if (a == "--dump-corpus") {
      o.dump_corpus = value();
    } else if (a == "--save-last") {
      o.save_last = true;
    } else if (a.starts_with("--")) {
      usage(argv[i]);
    } else {
      o.files.emplace_back(a);
    }
  }
  if (o.seconds < 0 && o.runs < 0) o.seconds = 10;
  return o;
}

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g_opt = parse_args(argc, argv);
  std::snprintf(g_crash_prefix, sizeof g_crash_prefix, "%s/crash-%s-", g_opt.crash_dir.c_str(), kTargetName);

  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(save_current_input);
  } else {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
  }
  std::set_terminate([] {
    save_current_input();
    std::abort();
  });
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

  Watchdog watchdog;

  if (!g_opt.files.empty()) {  // replay
    std::uint64_t n = 0;
    for (const std::string& path : g_opt.files) {
      Bytes d;
      if (!read_file(path, d)) {
        std::fprintf(stderr, "fuzz: cannot read '%s'\n", path.c_str());
        return 2;
      }
      execute(d, n++);
      std::printf("ran: %s (%zu bytes)\n", path.c_str(), d.size());
    }
    std::printf("executions: %llu\n", static_cast<unsigned long long>(n));
    return 0;
  }

  std::vector<Bytes> corpus = tarnvelde::fuzz::seeds();
  const std::size_t n_seeds = corpus.size();
  if (corpus.empty()) corpus.emplace_back();
  std::size_t largest = 0;
  for (const Bytes& s : corpus) largest = std::max(largest, s.size());

  Mutator mut{Rng{g_opt.seed * 0x2545F4914F6CDD1Dull + 17}, g_opt.max_len, {}};
  if (mut.max_len == 0) mut.max_len = std::clamp<std::size_t>(2 * largest, 4096, std::size_t{1} << 20);
  for (const Bytes& s : corpus) mut.add_words_from(s);

  std::uint64_t exec_no = 0;
  const auto start = std::chrono::steady_clock::now();
  auto out_of_budget = [&] {
    if (g_opt.runs >= 0 && exec_no >= static_cast<std::uint64_t>(g_opt.runs)) return true;
    if (g_opt.seconds >= 0 && (exec_no & 63) == 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= g_opt.seconds) return true;
    }
    return false;
  };

  // The seeds themselves run first.
  for (std::size_t i = 0; i < corpus.size() && !out_of_budget(); ++i) execute(corpus[i], exec_no++);

  constexpr std::size_t kCorpusCap = 8192;
  Bytes cur;
  while (!out_of_budget()) {
    // Recent finds are picked more often than old entries.
    const std::size_t pick = mut.rng.chance(3) ? corpus.size() - 1 - mut.rng.below(std::min<std::size_t>(corpus.size(), 16))
                                               : mut.rng.below(corpus.size());
    cur = corpus[pick];
    mut.mutate(cur, corpus);
    if (execute(cur, exec_no++) && corpus.size() < kCorpusCap) corpus.push_back(cur);
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!g_opt.dump_corpus.empty()) {
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/%06zu.bin", i);
      write_file(g_opt.dump_corpus + name, corpus[i]);
    }
  }
  std::printf("fuzz_%s: seeds: %zu, corpus: %zu, edges: %zu, seconds: %.1f\n", kTargetName, n_seeds,
              corpus.size(), g_edges, elapsed);
  std::printf("executions: %llu\n", static_cast<unsigned long long>(exec_no));
  return 0;
}

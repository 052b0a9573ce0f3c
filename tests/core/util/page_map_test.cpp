#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/alloc.hpp"
#include "util/page_map.hpp"

namespace tarnvelde::util {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool huge = false;  // VmFlags holds "hg": huge pages asked for
};

// The mapping of this process that holds `address`, from /proc/self/smaps.
std::optional<Mapping> mapping_of(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::optional<Mapping> found;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      if (found) return found;
      if (begin <= a && a < end) found = Mapping{begin, end, false};
    } else if (found && line.rfind("VmFlags:", 0) == 0) {
      found->huge = line.find(" hg") != std::string::npos;
    }
  }
  return found;
}

bool huge_pages_available() { return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good(); }

// A buffer of the C allocator's asks for huge pages over the 2 MiB pages
// inside it, never past its ends; a filled vector from alloc_vector has the
// advice over its elements.
TEST(HugePageAdvice, CoversTheWholeHugePagesInsideTheBufferOnly) {
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages on this system";
  const std::size_t n = (std::size_t{64} << 20) / sizeof(float);
  std::vector<float> v;
  reserve_huge_pages(v, n);
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t end = begin + n * sizeof(float);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto inside = mapping_of(reinterpret_cast<const void*>(first));
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(inside->huge);
  EXPECT_EQ(inside->begin, first);
  EXPECT_EQ(inside->end, end & ~(kHuge - 1));
  if (first > begin) {
    const auto head = mapping_of(v.data());
    ASSERT_TRUE(head.has_value());
    EXPECT_FALSE(head->huge);
  }

  const std::vector<double> filled = data::detail::alloc_vector<double>(n / 2, 1.5);
  const auto at = reinterpret_cast<std::uintptr_t>(filled.data()) + n * sizeof(double) / 4;
  const auto middle = mapping_of(reinterpret_cast<const void*>(at));
  ASSERT_TRUE(middle.has_value());
  EXPECT_TRUE(middle->huge);
  EXPECT_EQ(filled[n / 2 - 1], 1.5);
}

// A mapping given back is handed out again for the next request of its size
// only, and never to two holders at once.
TEST(RecycledPages, TheMappingGivenBackServesTheNextRequestOfItsSize) {
  const std::size_t bytes = std::size_t{4} << 20;
  auto* p = static_cast<unsigned char*>(map_recycled_pages(bytes));
  p[0] = 1;
  p[bytes - 1] = 2;
  recycle_pages(p, bytes);
  auto* q = static_cast<unsigned char*>(map_recycled_pages(bytes));
  EXPECT_EQ(q, p);
  auto* other = static_cast<unsigned char*>(map_recycled_pages(bytes));
  EXPECT_NE(other, q);
  other[bytes - 1] = 3;  // writable over its whole length
  q[bytes - 1] = 4;
  recycle_pages(other, bytes);
  recycle_pages(q, bytes);  // replaces `other`, which is unmapped
  auto* again = static_cast<unsigned char*>(map_recycled_pages(bytes));
  EXPECT_EQ(again, q);
  recycle_pages(again, bytes);
  // Another size takes a mapping of its own, the kept one unmapped first.
  auto* larger = static_cast<unsigned char*>(map_recycled_pages(bytes + 4096));
  larger[bytes + 4095] = 5;
  recycle_pages(larger, bytes + 4096);
  // Below the smallest size kept: unmapped, the kept one stays.
  auto* small = static_cast<unsigned char*>(map_recycled_pages(4096));
  recycle_pages(small, 4096);
  EXPECT_EQ(map_recycled_pages(bytes + 4096), larger);
  unmap_pages(larger, bytes + 4096);
}

// Threads taking and giving back mappings of one size at once never share
// one: each finds its own mark in the mapping it holds.
TEST(RecycledPages, ConcurrentHoldersNeverShareAMapping) {
  const std::size_t bytes = std::size_t{2} << 20;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto* p = static_cast<volatile int*>(map_recycled_pages(bytes));
        p[0] = t;
        p[bytes / sizeof(int) - 1] = t;
        for (int spin = 0; spin < 50; ++spin) {
          if (p[0] != t || p[bytes / sizeof(int) - 1] != t) shared.fetch_add(1);
        }
        recycle_pages(const_cast<int*>(p), bytes);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
}

}  // namespace
}  // namespace tarnvelde::util

// The fitted target-encoder document: the whole-input read (object or array
// form, trailing-characters check) and the table check, then a write of
// whatever passed, which must read back to the same table and the same bytes.

#include <cstdlib>
#include <string>
#include <string_view>

#include "data/target_stats.hpp"
#include "fuzz_target.hpp"

namespace tarnvelde::fuzz {

namespace {

data::FittedTargetStats table(std::uint64_t n_cols, float prior,
                              std::vector<data::ColumnEncoding> columns) {
  data::FittedTargetStats t;
  t.n_cols = n_cols;
  t.prior = prior;
  t.columns = std::move(columns);
  return t;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  const data::FittedTargetStats tables[] = {
      table(3, 0.5f, {{1, {0, 2, 7}, {0.25f, 1.0f / 3.0f, -1e-7f}}}),
      table(10, -2.5e30f, {{9, {}, {}}, {0, {4294967295u}, {3.4028235e38f}}}),
      table(1, 0.0f, {{0, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}}}),
  };
  for (const auto& t : tables) out.push_back(bytes_of(t.serialize()));
  // The array form, unknown keys, whitespace and other number spellings.
  out.push_back(bytes_of(" [4, 1e0, [[2, [3, 5], [0.5, -0.0]], {\"values\": [], \"column\": 0, "
                         "\"categories\": []}]] \n"));
  out.push_back(bytes_of("{\"x\": {\"a\": [null, true]}, \"prior\": 1.5, \"n_cols\": 2, "
                         "\"columns\": [{\"column\": 1, \"categories\": [9], \"values\": [1E-3]}]}"));
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto stored = data::FittedTargetStats::deserialize(text);
  if (!stored) return;
  auto checked = data::validate_target_stats(std::move(*stored));
  if (!checked) return;
  // A table that passed the check writes a document that reads back to it.
  const std::string first = checked->serialize();
  auto again = data::FittedTargetStats::deserialize(first);
  if (!again) std::abort();
  auto rechecked = data::validate_target_stats(std::move(*again));
  if (!rechecked || !(*rechecked == *checked) || rechecked->serialize() != first) std::abort();
}

}  // namespace tarnvelde::fuzz

/*
 * Turns group offsets into row ranges and decides whether a dataset's groups, weights and labels
 * suit a ranking objective. Range building and validation share one offset test but treat its
 * failure differently: the former falls back to a single range, while the latter returns an error.
 * Callers that need bad offsets reported must therefore run the check first.
 */
#include "objective/query.hpp"

#include "text/cat.hpp"

namespace tarnvelde::objective {

namespace {

// The empty test comes first because front() and back() need an element. A zero start,
// non-decreasing steps and an end equal to n together keep the offsets within the rows, so later
// casts and indexing stay in range.
bool offsets_usable(std::size_t n, std::span<const std::uint64_t> ptr) noexcept {
  if (ptr.empty() || ptr.front() != 0 || ptr.back() != n) return false;
  for (std::size_t i = 1; i < ptr.size(); ++i) {
    if (ptr[i] < ptr[i - 1]) return false;
  }
  return true;
}

}  // namespace

std::vector<RowRange> query_group_ranges(std::size_t n_rows,
                                         std::optional<std::span<const std::uint64_t>> group_ptr) {
  std::vector<RowRange> out;
  if (group_ptr && offsets_usable(n_rows, *group_ptr)) {
    const auto ptr = *group_ptr;
    for (std::size_t i = 1; i < ptr.size(); ++i) {
      // Equal neighbours yield nothing: offsets 0, 3, 3, 5 give [0, 3) and [3, 5).
      if (ptr[i - 1] < ptr[i]) out.push_back({static_cast<std::size_t>(ptr[i - 1]), static_cast<std::size_t>(ptr[i])});
    }
    return out;
  }
  if (n_rows > 0) out.push_back({0, n_rows});
  return out;
}

Status check_query_groups(const data::InfoView& view) {
  if (!view.group_ptr) {
    return std::unexpected(Error::invalid_data("group_sizes", "ranking objectives require query groups"));
  }
  const auto ptr = *view.group_ptr;
  if (!offsets_usable(view.n_rows, ptr) || data::has_empty_group(ptr)) {
    return std::unexpected(Error::invalid_data(
        "group_sizes",
        text::cat("query groups are not non-empty consecutive row ranges covering the ", view.n_rows, " rows")));
  }
  if (view.weights) {
    const auto w = *view.weights;
    for (std::size_t g = 1; g < ptr.size(); ++g) {
      const std::size_t lo = static_cast<std::size_t>(ptr[g - 1]);
      const std::size_t hi = static_cast<std::size_t>(ptr[g]);
      if (hi > w.size()) break;  // lengths are checked by check_label_lengths
      const float first = w[lo];
      // Starting at lo compares the first weight with itself, so a NaN is rejected even in a
      // one-row group.
      for (std::size_t r = lo; r < hi; ++r) {
        if (!(w[r] == first)) {
          return std::unexpected(
              Error::invalid_data("weights", "ranking objectives require one constant weight per query group"));
        }
      }
    }
  }
  return {};
}

Status check_one_ranking_label_column(const data::InfoView& view) {
  if (view.labels && view.n_targets != 1) {
    return std::unexpected(Error::invalid_data(
        "labels", text::cat(view.n_targets, " label columns but the objective models ", 1)));
  }
  return {};
}

}  // namespace tarnvelde::objective

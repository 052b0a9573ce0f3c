#pragma once
// The `info` mapping of DMatrix.dense, DMatrix.csr and DMatrix.with_info:
// read into an `Info` (arrays borrowed, integer lists owned) with the lock
// held, then viewed as the core's DMatrixInfo bundle.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/meta.hpp"
#include "error/error.hpp"
#include "py/numpy.hpp"

namespace tarnvelde::py {

struct Info {
  std::optional<ReadArray> label;
  std::optional<ReadArray> weight;
  std::optional<ReadArray> base_margin;
  std::optional<std::vector<std::uint64_t>> group;
  std::optional<std::pair<ReadArray, ReadArray>> label_bounds;
  std::optional<ReadArray> feature_weights;
  std::optional<std::vector<std::uint64_t>> categorical;
};

// Reads the keys label, weight, base_margin, group, label_bounds,
// feature_weights, categorical in that order. `None` as `info` means no
// metadata; a key is absent when the lookup raises KeyError or its value is
// None. Any other lookup failure propagates. A value that does not convert
// raises TypeError "failed to extract field Info.{key}" with the conversion's
// exception as its cause. Every failure gains the note naming 'info'.
bool parse_info(PyObject* info, Info& out);

// The bundle the core applies, plus what the core cannot see: the row count
// of a 2-D base margin, which must match the matrix.
struct InfoViews {
  data::DMatrixInfo bundle;
  std::optional<std::size_t> base_margin_rows;

  // DimensionMismatch "base_margin rows" when a 2-D base margin's first
  // dimension is not the matrix's row count.
  Status check_against(std::size_t n_rows) const;
};

// Views the borrowed arrays, in the order label, base_margin, label_bounds,
// weight, feature_weights (group and categorical pass through).
bool info_views(const Info& info, InfoViews& out);

}  // namespace tarnvelde::py

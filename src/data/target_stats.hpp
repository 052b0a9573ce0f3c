#pragma once
// Ordered target statistics for categorical columns.
//
// A fit replaces each chosen categorical column by a smoothed mean of the
// labels of the earlier rows of the same category, over several random row
// orderings, so that a row's own label never enters its own encoding. It
// also gives a FittedTargetStats: each category's statistic over all rows,
// which encodes the same columns of later matrices, answers single lookups
// and is written to and read from a compact JSON document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {

enum class TargetKind : std::uint8_t {
  Regression,  // any finite labels
  Binary,      // every label 0 or 1
};

// One encoded column of a fitted table.
struct ColumnEncoding {
  std::uint64_t column = 0;
  std::vector<std::uint32_t> categories;  // strictly ascending
  std::vector<float> values;              // one per category

  friend bool operator==(const ColumnEncoding&, const ColumnEncoding&) = default;
};

// The stored form of a fitted table, as read, before any check.
struct FittedRepr {
  std::uint64_t n_cols = 0;
  float prior = 0.0f;
  std::vector<ColumnEncoding> columns;
};

// The fitted table. Invariants (kept by the fit and by validate_target_stats):
// `prior` is finite; `columns` is not empty; every column is below `n_cols`
// and named once; categories and values have equal lengths, categories are
// strictly ascending, values finite.
struct FittedTargetStats {
  std::vector<ColumnEncoding> columns;  // in the order of the fit's column list
  std::uint64_t n_cols = 0;
  float prior = 0.0f;

  // Encodes the recorded columns of `matrix`: DimensionMismatch "target
  // encoder feature count" when the column count differs; InvalidParameter
  // `columns` when a recorded column is numeric in it. The output's marker
  // is NaN and the recorded columns are numeric; CSR output shares the
  // input's offsets and column indices.
  Result<DMatrix> transform(const DMatrix& matrix) const;

  // The value of `code` in the first record of `column`, the prior for a
  // code the record does not hold, nothing when no record names `column`.
  std::optional<float> encoding(std::uint64_t column, std::uint32_t code) const;

  // The compact JSON document {"n_cols":..,"prior":..,"columns":[...]}.
  std::string serialize() const;
  // Reads the document without checking it; failures are Error::Json.
  static Result<FittedRepr> deserialize(std::string_view bytes);

  friend bool operator==(const FittedTargetStats&, const FittedTargetStats&) = default;
};

// Checks a read document and turns it into a table; failures are
// Error::ModelFormat "target encoder: {reason}".
Result<FittedTargetStats> validate_target_stats(FittedRepr stored);

// The output matrix of a fit and its table.
using TargetStatsFit = std::pair<DMatrix, FittedTargetStats>;

// The configuration of a fit.
struct OrderedTargetStats {
  double prior_weight = 1.0;          // finite, > 0
  std::optional<double> prior;        // finite and within the f32 range; else the label mean
  std::uint64_t permutations = 1;     // >= 1
  std::uint64_t seed = 0;
  TargetKind target = TargetKind::Regression;

  // The configuration unchanged, or InvalidParameter `prior_weight`,
  // `prior` or `permutations`.
  static Result<OrderedTargetStats> validate(OrderedTargetStats config);

  // The fit with one finite label per row (the caller guarantees both).
  // `stop` is polled before every ordering; once it is set the fit ends
  // with util::stopped_error().
  Result<TargetStatsFit> fit_transform(const DMatrix& matrix,
                                       std::span<const std::uint64_t> columns,
                                       std::span<const float> labels,
                                       const util::StopSignal& stop = {}) const;
};

// Fits with the matrix's own labels, which must be present with one per row.
Result<TargetStatsFit> check_target_labels(const OrderedTargetStats& config, const DMatrix& matrix,
                                           std::span<const std::uint64_t> columns,
                                           const util::StopSignal& stop = {});

// Fits with `labels` when given (one finite value per row), else with the
// matrix's own labels.
Result<TargetStatsFit> check_finite_target_labels(const OrderedTargetStats& config,
                                                  const DMatrix& matrix,
                                                  std::span<const std::uint64_t> columns,
                                                  std::optional<std::span<const float>> labels,
                                                  const util::StopSignal& stop = {});

}  // namespace tarnvelde::data

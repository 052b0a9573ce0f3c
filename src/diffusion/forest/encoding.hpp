#pragma once
// The column encoding of forest models: every modelled value lives in
// [-1, 1], continuous and integer columns in one slot each, a categorical
// column of n categories in n - 1 indicator slots (its first category is the
// all-zeros reference level; a one-category column has no slot).
//
//   Column      one per data column: kind, observed min and max, and for a
//               categorical column its distinct values in increasing order
//   Scale       one per encoded slot: z = ((v - min) * 2) / range - 1
//   ForestMethod  flow matching along the straight path, or variance-
//               preserving diffusion with a linear noise rate
//
// Zeros: categories are distinct as numbers, so -0 and +0 are one category,
// stored as +0; every lookup of a value among categories compares numbers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "json/reader.hpp"

namespace tarnvelde::diffusion::forest {

enum class ColumnKind : std::uint8_t { Continuous = 0, Integer = 1, Categorical = 2 };

inline constexpr std::uint8_t kColumnKindCount = 3;

// "continuous", "integer", "categorical".
std::string_view column_kind_name(ColumnKind kind) noexcept;

struct Column {
  ColumnKind kind = ColumnKind::Continuous;
  double min = 0.0;
  double max = 0.0;
  std::vector<double> categories;  // strictly increasing; empty unless categorical

  friend bool operator==(const Column&, const Column&) = default;
};

struct Scale {
  double min = 0.0;
  double range = 1.0;  // finite and > 0
  friend bool operator==(const Scale&, const Scale&) = default;
};

struct ForestMethod {
  enum class Kind : std::uint8_t { Flow = 0, Diffusion = 1 };
  Kind kind = Kind::Flow;
  double beta_min = 0.0;  // Diffusion only
  double beta_max = 0.0;

  static ForestMethod flow() { return {}; }
  static ForestMethod diffusion(double beta_min, double beta_max) {
    return {Kind::Diffusion, beta_min, beta_max};
  }
  bool is_diffusion() const noexcept { return kind == Kind::Diffusion; }
  friend bool operator==(const ForestMethod&, const ForestMethod&) = default;
};

// Slots of one column: 1, n - 1 for a categorical column of n >= 2
// categories, 0 for one of fewer.
std::size_t slot_count(const Column& column) noexcept;
// The encoded width Z, saturating at SIZE_MAX (only a decoded model can be
// that wide, and its check refuses it).
std::size_t encoded_width(std::span<const Column> columns) noexcept;

// Index of `v` among the categories (numeric comparison, so either zero
// finds the zero category), or -1.
std::ptrdiff_t find_category(std::span<const double> categories, double v) noexcept;

// Column statistics over row-major f64 rows (NaN missing): one Column per
// column, or InvalidData "data", "column {} has no observed value".
Result<std::vector<Column>> encode_forest_columns(std::span<const double> rows, std::size_t n_cols,
                                                  std::span<const ColumnKind> kinds);

// The unscaled encoded values of one data row (NaN missing) into `out`
// (encoded_width(columns) values). Categorical values the column lacks write
// zeros in every slot (the caller checks them first).
void encode_forest_row(std::span<const Column> columns, std::span<const double> row, std::span<double> out);
void encode_forest_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out);

// One Scale per slot of a row-major n x Z table (NaN ignored).
std::vector<Scale> fit_scales(std::span<const double> table, std::size_t z);

inline double scale_value(const Scale& s, double v) noexcept { return ((v - s.min) * 2.0) / s.range - 1.0; }
inline double unscale_value(const Scale& s, double z) noexcept { return ((z + 1.0) * s.range) * 0.5 + s.min; }

// Scales a row-major n x Z table in place.
void scale_table(std::span<double> table, std::span<const Scale> scales);

// Decodes min(out.size() / columns, state.size() / Z) rows of the encoded
// state into f32 values, one per column; InvalidParameter `n_t` "sampling
// diverged to non-finite values" on a non-finite result (`out` then holds a
// partial result).
Status decode_forest_rows(std::span<const Column> columns, std::span<const Scale> scales,
                          std::span<const double> state, std::span<float> out);

// The compact JSON text: "flow" (quoted) or
// {"diffusion":{"beta_min":..,"beta_max":..}}.
std::string write_forest_method_json(const ForestMethod& method);

// JSON readers (record rules of the system's documents).
json::JsonResult<ColumnKind> read_column_kind(json::Reader& r);
json::JsonResult<ForestMethod> read_forest_method(json::Reader& r);
json::JsonResult<std::vector<Column>> read_columns(json::Reader& r);
json::JsonResult<std::vector<Scale>> read_scales(json::Reader& r);
// A whole text holding one ForestMethod (only whitespace around it).
json::JsonResult<ForestMethod> parse_forest_method(std::string_view text);

}  // namespace tarnvelde::diffusion::forest

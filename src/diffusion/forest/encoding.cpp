// Column statistics, encoding, scaling and decoding of forest-model rows, and
// the JSON forms of the column records and the method.

#include "diffusion/forest/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

// Ascending, -0 before +0 so that equal inputs always sort alike.
bool before(double a, double b) noexcept {
  // With a < b alone the two zeros would be equivalent and std::sort could leave them in either
  // order, so a column's min or max could come out as either zero. NaN must be removed beforehand,
  // since it breaks the ordering that std::sort requires.
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

// Columns and slots advance separately, because a categorical column fills n - 1 slots or none.
// The slot order made here is the one decode_forest_rows walks, so the two must stay in step.
template <class T>
void encode_row_impl(std::span<const Column> columns, std::span<const T> row, std::span<double> out) {
  std::size_t slot = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Column& col = columns[c];
    // Widening a float is exact, but float 0.1 becomes a double different from double 0.1, so it
    // equals a category only if that category holds the widened value.
    const double v = static_cast<double>(row[c]);
    if (col.kind != ColumnKind::Categorical) {
      out[slot++] = v;
      continue;
    }
    const std::size_t n = col.categories.size();
    if (n <= 1) continue;
    // Without this branch NaN would compare unequal to every category and write all zeros, which
    // means the first category instead of a missing value.
    if (std::isnan(v)) {
      for (std::size_t k = 1; k < n; ++k) out[slot++] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    // With categories {2, 5, 9}, the value 5 writes 1, 0 and the value 2 writes 0, 0.
    for (std::size_t k = 1; k < n; ++k) out[slot++] = col.categories[k] == v ? 1.0 : 0.0;
  }
}

// A rounded integer value already clamped to the column's range, moved to the
// whole numbers inside the range: the range ends need not be integers, and
// clamping to them would give a fraction. A range holding no integer gives
// the nearest integer of the clamped value, one of the two around the range.
double clamp_to_integers(double v, const Column& col) noexcept {
  // For a range of 0.5 to 3.7 the whole numbers run from 1 to 3, so a value clamped to 3.7 becomes
  // 3.
  const double lo = std::ceil(col.min);
  const double hi = std::floor(col.max);
  // For a range of 0.2 to 0.8 the ends become 1 and 0, so there is no integer to clamp to; 0.8
  // then rounds to 1 and 0.2 to 0.
  if (lo > hi) return std::nearbyint(v);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

std::string_view column_kind_name(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::Continuous: return "continuous";
    case ColumnKind::Integer: return "integer";
    case ColumnKind::Categorical: return "categorical";
  }
  return "continuous";
}

// Must agree with the number of slots encode_row_impl writes, since decoding advances by this
// count.
std::size_t slot_count(const Column& column) noexcept {
  if (column.kind != ColumnKind::Categorical) return 1;
  return column.categories.size() <= 1 ? 0 : column.categories.size() - 1;
}

std::size_t encoded_width(std::span<const Column> columns) noexcept {
  std::size_t z = 0;
  for (const Column& c : columns) {
    const std::size_t s = slot_count(c);
    // Tested before adding, because an unsigned sum would wrap to a small width that looks valid.
    if (z > std::numeric_limits<std::size_t>::max() - s) return std::numeric_limits<std::size_t>::max();
    z += s;
  }
  return z;
}

std::ptrdiff_t find_category(std::span<const double> categories, double v) noexcept {
  // The binary search relies on the categories being in ascending order. For NaN it stops at the
  // first element, the equality test fails, and the result is -1.
  const auto it = std::lower_bound(categories.begin(), categories.end(), v);
  if (it == categories.end() || !(*it == v)) return -1;
  return it - categories.begin();
}

Result<std::vector<Column>> encode_forest_columns(std::span<const double> rows, std::size_t n_cols,
                                                  std::span<const ColumnKind> kinds) {
  // Avoids dividing by zero when there are no columns. Values after the last full row are ignored.
  const std::size_t n_rows = n_cols == 0 ? 0 : rows.size() / n_cols;
  std::vector<Column> columns;
  columns.reserve(n_cols);
  std::vector<double> seen;
  seen.reserve(n_rows);
  for (std::size_t c = 0; c < n_cols; ++c) {
    seen.clear();
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double v = rows[r * n_cols + c];
      if (!std::isnan(v)) seen.push_back(v);
    }
    // Also reached when there are no rows at all. Past this point front() and back() are valid.
    if (seen.empty()) return fail(Error::invalid_data("data", text::cat("column ", c, " has no observed value")));
    // Sorting puts the minimum and maximum at the ends and equal values side by side, which the
    // duplicate test below needs.
    std::sort(seen.begin(), seen.end(), before);
    Column col;
    col.kind = kinds[c];
    col.min = seen.front();
    col.max = seen.back();
    if (col.kind == ColumnKind::Categorical) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        // Zeros of either sign compare equal, so they merge here, and the next line stores the
        // survivor as +0. The values -0, +0, 3, 3 give the categories 0 and 3, while min stays -0.
        if (i > 0 && seen[i] == seen[i - 1]) continue;
        col.categories.push_back(seen[i] == 0.0 ? 0.0 : seen[i]);
      }
    }
    columns.push_back(std::move(col));
  }
  return columns;
}

void encode_forest_row(std::span<const Column> columns, std::span<const double> row, std::span<double> out) {
  encode_row_impl(columns, row, out);
}

void encode_forest_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out) {
  encode_row_impl(columns, row, out);
}

// The infinite starting values let the first observed number replace both ends; in a slot with no
// numbers lo stays above hi, which the second loop uses to recognise it.
std::vector<Scale> fit_scales(std::span<const double> table, std::size_t z) {
  std::vector<double> lo(z, std::numeric_limits<double>::infinity());
  std::vector<double> hi(z, -std::numeric_limits<double>::infinity());
  const std::size_t n = z == 0 ? 0 : table.size() / z;
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = table.data() + r * z;
    for (std::size_t s = 0; s < z; ++s) {
      const double v = row[s];
      if (std::isnan(v)) continue;
      if (v < lo[s]) lo[s] = v;
      if (v > hi[s]) hi[s] = v;
    }
  }
  std::vector<Scale> scales(z);
  for (std::size_t s = 0; s < z; ++s) {
    if (lo[s] > hi[s]) continue;  // a slot without values keeps {0, 1}
    const double d = hi[s] - lo[s];
    // A constant slot would have range 0 and make scale_value divide by zero; with range 1 its
    // value scales to -1. In a slot from 10 to 30, the value 15 scales to -0.5.
    scales[s] = Scale{lo[s], d > 0.0 ? d : 1.0};
  }
  return scales;
}

void scale_table(std::span<double> table, std::span<const Scale> scales) {
  const std::size_t z = scales.size();
  if (z == 0) return;
  const std::size_t n = table.size() / z;
  for (std::size_t r = 0; r < n; ++r) {
    double* row = table.data() + r * z;
    // NaN stays NaN, so missing values survive scaling. The table is overwritten, so a second call
    // would scale the scaled values again.
    for (std::size_t s = 0; s < z; ++s) row[s] = scale_value(scales[s], row[s]);
  }
}

// Reverses scaling and encoding row by row, then forces each value into the column's observed
// range before narrowing it to float.
Status decode_forest_rows(std::span<const Column> columns, std::span<const Scale> scales,
                          std::span<const double> state, std::span<float> out) {
  const std::size_t n_cols = columns.size();
  const std::size_t z = scales.size();
  if (n_cols == 0 || z == 0) return {};
  const std::size_t n = std::min(out.size() / n_cols, state.size() / z);
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = state.data() + r * z;
    float* dst = out.data() + r * n_cols;
    std::size_t slot = 0;
    for (std::size_t c = 0; c < n_cols; ++c) {
      const Column& col = columns[c];
      double v;
      if (col.kind == ColumnKind::Categorical) {
        const std::size_t k_n = col.categories.size();
        // An indicator must exceed 0.5 to displace the first category, and a later one must beat
        // the best so far. Unscaled indicators 0.4, 0.7, 0.6 select category 2; a tie keeps the
        // lower index, and NaN fails the comparison.
        double best = 0.5;
        std::size_t index = 0;
        for (std::size_t k = 1; k < k_n; ++k) {
          // Category k sits in slot k - 1 of its column. With one category or none the loop does
          // not run, so no slot is read for a column that has none.
          const double d = unscale_value(scales[slot + k - 1], x[slot + k - 1]);
          if (d > best) {
            index = k;
            best = d;
          }
        }
        v = k_n == 0 ? col.min : col.categories[index];
      } else {
        v = unscale_value(scales[slot], x[slot]);
        // Rounding comes before the range clamp, which can bring back a fraction when an end is
        // not whole; clamp_to_integers below removes it.
        if (col.kind == ColumnKind::Integer) v = std::nearbyint(v);
      }
      // NaN takes the column's minimum, as its comparisons with the two ends would both be false
      // and let it through.
      if (std::isnan(v) || v < col.min) v = col.min;
      if (v > col.max) v = col.max;
      if (col.kind == ColumnKind::Integer) v = clamp_to_integers(v, col);
      const float f = static_cast<float>(v);
      // Tested after narrowing, because a finite double can be too large for a float: 1e39 lies
      // beyond the float maximum of about 3.4e38.
      if (!std::isfinite(f))
        return fail(Error::invalid_parameter("n_t", "sampling diverged to non-finite values"));
      dst[c] = f;
      slot += slot_count(col);
    }
  }
  return {};
}

std::string write_forest_method_json(const ForestMethod& method) {
  std::string out;
  json::Writer w(out, json::Writer::Layout::Compact);
  // Flow has no parameters, so it is written as a bare quoted name, whereas diffusion becomes an
  // object around its two rates.
  if (!method.is_diffusion()) {
    w.write_string("flow");
    return out;
  }
  w.begin_object();
  w.key("diffusion").begin_object();
  w.key("beta_min").write_f64(method.beta_min);
  w.key("beta_max").write_f64(method.beta_max);
  w.end_object();
  w.end_object();
  return out;
}

namespace {

// Positions matter: read_column_kind casts the index found here to ColumnKind. The spellings must
// also match column_kind_name.
constexpr std::string_view kKindNames[] = {"continuous", "integer", "categorical"};
// read_forest_method treats index 0 as flow and the other as diffusion, so the order is fixed.
constexpr std::string_view kMethodNames[] = {"flow", "diffusion"};

// Holds the two rates while the record is read; ForestMethod::diffusion then sets them together
// with the kind.
struct Betas {
  double beta_min = 0.0;
  double beta_max = 0.0;
};
constexpr json::Field<Betas> kBetaFields[] = {
    {"beta_min", json::Absence::Required, json::into<&Betas::beta_min, json::read_f64>},
    {"beta_max", json::Absence::Required, json::into<&Betas::beta_max, json::read_f64>},
};
constexpr json::RecordLayout<Betas> kBetas{"struct variant ForestMethod::Diffusion", kBetaFields};

// The kind is stored as a name, so it needs this step from text to enumerator where the other
// fields use json::into directly.
json::JsonStatus read_kind_into(json::Reader& r, Column& c) {
  TARNVELDE_JSON_LET(ColumnKind k, read_column_kind(r));
  c.kind = k;
  return {};
}

constexpr json::Field<Column> kColumnFields[] = {
    {"kind", json::Absence::Required, read_kind_into},
    {"min", json::Absence::Required, json::into<&Column::min, json::read_f64>},
    {"max", json::Absence::Required, json::into<&Column::max, json::read_f64>},
    {"categories", json::Absence::Required, json::into<&Column::categories, json::read_f64_array>},
};
constexpr json::RecordLayout<Column> kColumn{"struct Column", kColumnFields};

constexpr json::Field<Scale> kScaleFields[] = {
    {"min", json::Absence::Required, json::into<&Scale::min, json::read_f64>},
    {"range", json::Absence::Required, json::into<&Scale::range, json::read_f64>},
};
constexpr json::RecordLayout<Scale> kScale{"struct Scale", kScaleFields};

}  // namespace

json::JsonResult<ColumnKind> read_column_kind(json::Reader& r) {
  TARNVELDE_JSON_LET(std::size_t i, json::read_unit_variant(r, kKindNames));
  return static_cast<ColumnKind>(i);
}

json::JsonResult<ForestMethod> read_forest_method(json::Reader& r) {
  TARNVELDE_JSON_LET(json::VariantTag tag, json::begin_variant(r, kMethodNames));
  if (tag.index == 0) {
    // Flow is accepted as a bare name or as a variant carrying a unit value; the second form has
    // to be closed with end_variant.
    if (!tag.bare) {
      TARNVELDE_JSON_TRY(json::read_unit(r));
      TARNVELDE_JSON_TRY(json::end_variant(r, tag));
    }
    return ForestMethod::flow();
  }
  // A bare "diffusion" has no place for its two required rates, so it is an error.
  if (tag.bare) return std::unexpected(json::bare_variant_error(r, "struct variant"));
  Betas b;
  TARNVELDE_JSON_TRY(json::read_record(r, kBetas, b));
  TARNVELDE_JSON_TRY(json::end_variant(r, tag));
  return ForestMethod::diffusion(b.beta_min, b.beta_max);
}

json::JsonResult<std::vector<Column>> read_columns(json::Reader& r) { return json::read_records(r, kColumn); }

json::JsonResult<std::vector<Scale>> read_scales(json::Reader& r) { return json::read_records(r, kScale); }

json::JsonResult<ForestMethod> parse_forest_method(std::string_view text) {
  json::Reader r(text);
  TARNVELDE_JSON_LET(ForestMethod m, read_forest_method(r));
  // Without this, text following a valid method would go unnoticed.
  TARNVELDE_JSON_TRY(r.end());
  return m;
}

}  // namespace tarnvelde::diffusion::forest

// Ordered target statistics: the fit, the fitted table's transform and
// lookup, and its JSON document.

#include "data/target_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_set>

#include "error/internal.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::data {
namespace {

// In the fit's code lists this marks a row that holds no category; the counting loops skip such
// rows, so they add nothing to a category's sum or count.
constexpr std::uint32_t kNoCategory = 0xffffffffu;
// Marks a column that is not encoded. Other slots are positions in the list of encoded columns,
// which also index the accumulators and the table's records.
constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr double kF32Max = 3.4028234663852886e38;

// The category code of a present value: truncation toward zero, negative
// values to 0, values above the largest f32 below 2^32 to the top code.
std::uint32_t category_code(float v) noexcept {
  // The negated test also catches NaN, which fails every comparison. This check and the next keep
  // the cast in range, because converting a negative or too large float to an unsigned integer is
  // undefined.
  if (!(v > 0.0f)) return 0;
  if (v > 4294967040.0f) return kNoCategory;
  // The fraction is dropped, so 3.2 and 3.9 both become category 3.
  return static_cast<std::uint32_t>(v);
}

// w/(N+w)·p + S/(N+w), in exactly this form.
double smoothed(double w, double p, double sum, double count) noexcept {
  // With w = 1, p = 0.5, sum = 2 and count = 3 this gives 0.125 + 0.5 = 0.625. With no rows
  // counted the first factor is 1 and the result is p; a positive w keeps the divisor above zero
  // even then. Regrouping the terms could change the last bits of the result.
  const double d = count + w;
  return w / d * p + sum / d;
}

Error not_categorical(std::uint64_t column) {
  return Error::invalid_parameter(
      "columns", text::cat("column ", column, " is not categorical; mark it with with_feature_types"));
}

// Used by both finiteness checks of the fit, the one on the encoded rows and the one on the
// table's values.
Error outside_f32() {
  return Error::invalid_parameter("prior", "target statistics round outside the f32 range");
}

// A matrix like `src` (metadata and all) whose feature storage holds
// `values` in src's layout, with the marker NaN and the feature kinds
// `types`. For CSR input the offsets and column indices are shared.
Result<DMatrix> rebuild(const DMatrix& src, std::vector<float> values,
                        std::span<const std::uint8_t> types) {
  // The lambda runs at once and gives both layouts a single Result to continue from. Only one
  // branch runs, so `values` is moved once.
  Result<DMatrix> r = [&]() -> Result<DMatrix> {
    if (const CsrStorage* csr = src.csr()) {
      CsrStorage out;
      // Sharing these two buffers is correct only because encode_values keeps the number and order
      // of the stored entries and changes nothing but their values.
      out.indptr_buf = csr->indptr_buf;
      out.indices_buf = csr->indices_buf;
      out.values_buf = std::make_shared<const std::vector<float>>(std::move(values));
      return DMatrix::assemble_csr(std::move(out), src.n_cols());
    }
    return DMatrix::from_vec(std::move(values), src.n_rows(), src.n_cols());
  }();
  if (!r) return r;
  // From here on each setter consumes the matrix and hands back a new Result, so r must be checked
  // before the next step dereferences it. Optional metadata is carried over only where the source
  // has it.
  r = DMatrix::set_feature_types(std::move(*r), types);
  if (!r) return r;
  if (auto labels = src.labels()) {
    r = DMatrix::set_labels(std::move(*r), *labels, src.n_targets());
    if (!r) return r;
  }
  if (auto ptr = src.group_ptr()) {
    std::vector<std::uint64_t> sizes(ptr->size() - 1);
    // The source gives group offsets but the setter takes sizes, so neighbours are subtracted:
    // offsets 0, 3, 5 become sizes 3, 2.
    for (std::size_t g = 0; g + 1 < ptr->size(); ++g) sizes[g] = (*ptr)[g + 1] - (*ptr)[g];
    r = DMatrix::set_group_sizes(std::move(*r), sizes);
    if (!r) return r;
  }
  if (auto w = src.weights()) {
    r = DMatrix::set_weights(std::move(*r), *w);
    if (!r) return r;
  }
  if (auto m = src.base_margin()) {
    r = DMatrix::set_base_margin(std::move(*r), *m);
    if (!r) return r;
  }
  auto lo = src.label_lower_bound();
  auto hi = src.label_upper_bound();
  // The setter takes both bounds together, so they are copied only when the source has both.
  if (lo && hi) {
    r = DMatrix::set_label_bounds(std::move(*r), *lo, *hi);
    if (!r) return r;
  }
  if (auto fw = src.feature_weights()) {
    r = DMatrix::set_feature_weights(std::move(*r), *fw);
    if (!r) return r;
  }
  return r;
}

// The output values of a fit or transform: dense missing values become
// NaN, present values of encoded columns (slot != kNoSlot) become
// `encode(slot, row, value)`, everything else is copied.
template <class Encode>
std::vector<float> encode_values(const DMatrix& m, std::span<const std::size_t> slot,
                                 Encode&& encode) {
  // `slot` needs one entry per matrix column, since it is indexed by column number in both
  // layouts.
  const MissingRule rule = m.missing_rule();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (const CsrStorage* csr = m.csr()) {
    const auto indptr = csr->indptr();
    const auto indices = csr->indices();
    const auto src = csr->values();
    // Starting from a copy leaves entries of columns that are not encoded as they were. Absent
    // cells have no entry, so they stay absent and are never passed to `encode`.
    std::vector<float> out(src.begin(), src.end());
    for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
      for (std::uint64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
        const std::size_t s = slot[indices[e]];
        if (s != kNoSlot && rule.is_present(src[e])) out[e] = encode(s, r, src[e]);
      }
    }
    return out;
  }
  const auto src = m.dense_values();
  const std::size_t n_cols = m.n_cols();
  std::vector<float> out(src.size());
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    const float* in = src.data() + r * n_cols;
    float* o = out.data() + r * n_cols;
    for (std::size_t c = 0; c < n_cols; ++c) {
      const float v = in[c];
      // The output uses NaN as its marker, so the source's own marker must not survive as a
      // number: with marker -1, a cell of -1 becomes NaN here. Testing this before the slot also
      // means `encode` sees present values only.
      if (rule.is_missing(v)) {
        o[c] = nan;
      } else {
        const std::size_t s = slot[c];
        o[c] = s == kNoSlot ? v : encode(s, r, v);
      }
    }
  }
  return out;
}

}  // namespace

// ===========================================================================
// Configuration and label entries
// ===========================================================================

Result<OrderedTargetStats> OrderedTargetStats::validate(OrderedTargetStats config) {
  // A zero weight would make smoothed divide 0 by 0 for a category's first row, and an infinite
  // one would make it divide infinity by infinity.
  if (!(std::isfinite(config.prior_weight) && config.prior_weight > 0.0)) {
    return fail(Error::invalid_parameter(
        "prior_weight", text::cat("must be > 0, got ", text::format_f64(config.prior_weight))));
  }
  // The range limit matters because the fitted table stores the prior as an f32.
  if (config.prior && !(std::isfinite(*config.prior) && std::fabs(*config.prior) <= kF32Max)) {
    return fail(Error::invalid_parameter(
        "prior", text::cat("must be finite and within the f32 range, got ",
                           text::format_f64(*config.prior))));
  }
  // The fit averages over the orderings and divides by their number.
  if (config.permutations == 0) {
    return fail(Error::invalid_parameter("permutations", "must be >= 1, got 0"));
  }
  return config;
}

Result<TargetStatsFit> check_target_labels(const OrderedTargetStats& config, const DMatrix& matrix,
                                           std::span<const std::uint64_t> columns, const util::StopSignal& stop) {
  const auto labels = matrix.labels();
  if (!labels) return fail(Error::invalid_data("labels", "ordered target statistics need labels"));
  // The fit reads labels by row number and asserts this size, so a matrix with several labels per
  // row is turned away here with an error instead.
  if (labels->size() != matrix.n_rows()) {
    return fail(Error::invalid_data(
        "labels",
        "ordered target statistics need exactly one label per row; pass the per-row target "
        "separately"));
  }
  return config.fit_transform(matrix, columns, *labels, stop);
}

Result<TargetStatsFit> check_finite_target_labels(const OrderedTargetStats& config,
                                                  const DMatrix& matrix,
                                                  std::span<const std::uint64_t> columns,
                                                  std::optional<std::span<const float>> labels,
                                                  const util::StopSignal& stop) {
  // Labels passed in take precedence over the matrix's own, but only for the statistics: the
  // output matrix still carries the labels of `matrix`.
  if (!labels) return check_target_labels(config, matrix, columns, stop);
  if (labels->size() != matrix.n_rows()) {
    return fail(
        Error::dimension_mismatch("target statistics labels", matrix.n_rows(), labels->size()));
  }
  // One NaN or infinite label would spread through the running sums to later rows of its category
  // and, when no prior is configured, through the label mean to every encoding.
  for (float y : *labels) {
    if (!std::isfinite(y)) {
      return fail(Error::invalid_data("labels", "ordered target statistics need finite labels"));
    }
  }
  return config.fit_transform(matrix, columns, *labels, stop);
}

// ===========================================================================
// The fit
// ===========================================================================

Result<TargetStatsFit> OrderedTargetStats::fit_transform(const DMatrix& matrix,
                                                         std::span<const std::uint64_t> columns,
                                                         std::span<const float> labels,
                                                         const util::StopSignal& stop) const {
  // The fit produces two different encodings from the same category codes. Training rows get
  // averages over random orderings that leave out their own label, while the table gets one
  // statistic per category over all rows. The configuration is not checked again here, so it must
  // already satisfy the rules of validate.
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  TARNVELDE_ASSERT(labels.size() == n_rows, "target statistics: one label per row");

  // 1. Binary labels.
  if (target == TargetKind::Binary) {
    for (float y : labels) {
      // Written as a negation so that NaN, equal to neither value, is refused too.
      if (!(y == 0.0f || y == 1.0f)) {
        return fail(Error::invalid_data(
            "labels", "TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"));
      }
    }
  }

  // 2-3. The column list and the slot table.
  if (columns.empty()) {
    return fail(Error::invalid_parameter("columns", "name at least one categorical column to encode"));
  }
  std::vector<std::size_t> slot(n_cols, kNoSlot);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::uint64_t c = columns[j];
    // The bound must be checked before `slot` is indexed with c.
    if (c >= n_cols) return fail(Error::feature_out_of_bounds(static_cast<std::size_t>(c), n_cols));
    // A filled slot means the column came up earlier in the list, so the table doubles as the
    // duplicate check.
    if (slot[c] != kNoSlot) {
      return fail(Error::invalid_parameter("columns", text::cat("column ", c, " is listed twice")));
    }
    if (!matrix.is_categorical(c)) return fail(not_categorical(c));
    slot[c] = j;
  }
  const std::size_t k = columns.size();

  // 4. The prior.
  double p = 0.0;
  if (prior) {
    p = *prior;
  } else {
    // Negative zero is the neutral start of a floating-point sum: labels that are all -0.0 keep
    // their sign, which a start of +0.0 would lose. Summing in double keeps large f32 labels from
    // overflowing.
    double sum = -0.0;
    for (float y : labels) sum += static_cast<double>(y);
    p = sum / static_cast<double>(n_rows);
  }
  const double w = prior_weight;

  // 5. Category codes, one list per encoded column.
  std::vector<std::vector<std::uint32_t>> codes(k, std::vector<std::uint32_t>(n_rows, kNoCategory));
  {
    // Every row starts as kNoCategory and is overwritten only by a present value. Cells absent
    // from a CSR row are never visited and so count as missing without a separate step.
    const MissingRule rule = matrix.missing_rule();
    if (const CsrStorage* csr = matrix.csr()) {
      const auto indptr = csr->indptr();
      const auto indices = csr->indices();
      const auto vals = csr->values();
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::uint64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
          const std::size_t s = slot[indices[e]];
          if (s != kNoSlot && rule.is_present(vals[e])) codes[s][r] = category_code(vals[e]);
        }
      }
    } else {
      const auto vals = matrix.dense_values();
      for (std::size_t r = 0; r < n_rows; ++r) {
        const float* row = vals.data() + r * n_cols;
        for (std::size_t j = 0; j < k; ++j) {
          const float v = row[columns[j]];
          if (rule.is_present(v)) codes[j][r] = category_code(v);
        }
      }
    }
  }

  // 6. Category lists; codes become positions in them.
  std::vector<std::vector<std::uint32_t>> cats(k);
  // Task j touches only cats[j] and codes[j], so the columns can run in parallel without locks.
  pool::for_each_index(0, k, [&](std::size_t j) {
    std::vector<std::uint32_t>& list = cats[j];
    std::vector<std::uint32_t>& code = codes[j];
    for (std::uint32_t c : code) {
      if (c != kNoCategory) list.push_back(c);
    }
    // Sorting and removing duplicates gives the strictly ascending list that the binary searches
    // here and in the table depend on. Codes 7, 2, 7 give the list 2, 7 and are rewritten below as
    // positions 1, 0, 1.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (std::uint32_t& c : code) {
      if (c == kNoCategory) continue;
      const auto it = std::lower_bound(list.begin(), list.end(), c);
      TARNVELDE_ASSERT(it != list.end() && *it == c, "target statistics: code not in its list");
      // A position cannot collide with kNoCategory: the list holds distinct 32-bit codes other
      // than that one, so its last position is at most 0xfffffffe.
      c = static_cast<std::uint32_t>(it - list.begin());
    }
  });

  // 7. Random orderings.
  std::vector<std::vector<double>> acc(k, std::vector<double>(n_rows, 0.0));
  // The ordering is not reset between rounds; each shuffle starts from the previous result, so
  // resetting it would change the encodings for a given seed.
  std::vector<std::size_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  // The generator is used only in the serial outer loop, so the orderings depend on the seed and
  // not on how the pool schedules columns.
  rng::Rng gen = rng::Rng::seed_from_u64(seed);
  for (std::uint64_t t = 0; t < permutations; ++t) {
    if (stop.requested()) return fail(util::stopped_error());
    gen.shuffle(std::span<std::size_t>(perm));
    // All columns read the same ordering, and each task writes only its own accumulator. Sums and
    // counts start at zero in every round, so no label carries over from an earlier ordering.
    pool::for_each_index(0, k, [&](std::size_t j) {
      const std::uint32_t* code = codes[j].data();
      double* a = acc[j].data();
      std::vector<double> sum(cats[j].size(), 0.0);
      std::vector<double> count(cats[j].size(), 0.0);
      for (const std::size_t r : perm) {
        const std::uint32_t c = code[r];
        if (c == kNoCategory) continue;
        // The row must be encoded before its label is added, or the label would leak into its own
        // encoding. With w = 1, p = 0.5 and one category whose labels arrive as 1, 0, 1, the rows
        // get 0.5, 0.75 and 0.5.
        a[r] += smoothed(w, p, sum[c], count[c]);
        sum[c] += static_cast<double>(labels[r]);
        count[c] += 1.0;
      }
    });
  }

  // 8. Encoded values: each accumulator times 1/permutations, in f32. All
  // of them are checked, rows without a category (still 0) included; the
  // output pass below recomputes the same products.
  const double scale = 1.0 / static_cast<double>(permutations);
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    // The product is the same expression as in the output lambda below, so this check covers
    // exactly the values that will be written.
    for (const double a : acc[j]) finite &= std::isfinite(static_cast<float>(a * scale));
  }
  if (!finite) return fail(outside_f32());

  // 9. The output matrix.
  std::vector<std::uint8_t> types(matrix.feature_types().begin(), matrix.feature_types().end());
  // Only the listed columns change kind; other categorical columns stay categorical in the output.
  for (std::uint64_t c : columns) types[c] = kNumericFeature;
  std::vector<float> values =
      encode_values(matrix, slot, [&](std::size_t s, std::size_t r, float) {
        // The value comes from the row's accumulator and not from its category, so two rows of one
        // category may be encoded differently.
        return static_cast<float>(acc[s][r] * scale);
      });
  // The accumulators hold one double per row and encoded column and are no longer needed, so they
  // are released before the output matrix is assembled.
  acc.clear();
  acc.shrink_to_fit();
  Result<DMatrix> out = rebuild(matrix, std::move(values), types);
  if (!out) return fail(std::move(out.error()));

  // 10-11. The fitted table over all rows.
  FittedTargetStats table;
  table.n_cols = n_cols;
  // The per-category values below are computed from the double p; only the stored fallback for
  // unknown codes is rounded to f32.
  table.prior = static_cast<float>(p);
  table.columns.resize(k);
  finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> sum(cats[j].size(), 0.0);
    std::vector<double> count(cats[j].size(), 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t c = codes[j][r];
      if (c == kNoCategory) continue;
      // Here a row's own label does count. The labels 1, 0, 1 from the example above give sum 2
      // and count 3, hence 0.625 for that category.
      sum[c] += static_cast<double>(labels[r]);
      count[c] += 1.0;
    }
    ColumnEncoding& rec = table.columns[j];
    rec.column = columns[j];
    rec.values.resize(cats[j].size());
    for (std::size_t c = 0; c < cats[j].size(); ++c) {
      const float v = static_cast<float>(smoothed(w, p, sum[c], count[c]));
      finite &= std::isfinite(v);
      rec.values[c] = v;
    }
    // Moved last, because the loops above still need the list's size.
    rec.categories = std::move(cats[j]);
  }
  if (!finite) return fail(outside_f32());
  return TargetStatsFit(std::move(*out), std::move(table));
}

// ===========================================================================
// The fitted table
// ===========================================================================

Result<DMatrix> FittedTargetStats::transform(const DMatrix& matrix) const {
  const std::size_t m_cols = matrix.n_cols();
  if (m_cols != n_cols) {
    return fail(Error::dimension_mismatch("target encoder feature count",
                                          static_cast<std::size_t>(n_cols), m_cols));
  }
  std::vector<std::size_t> slot(m_cols, kNoSlot);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::uint64_t c = columns[j].column;
    // `columns` is a public field, so the bound is asserted before it indexes `slot`.
    TARNVELDE_ASSERT(c < m_cols, "target encoder: recorded column beyond n_cols");
    if (!matrix.is_categorical(c)) return fail(not_categorical(c));
    slot[c] = j;
  }
  std::vector<std::uint8_t> types(matrix.feature_types().begin(), matrix.feature_types().end());
  for (const ColumnEncoding& rec : columns) types[rec.column] = kNumericFeature;
  const float p = prior;
  std::vector<float> values =
      encode_values(matrix, slot, [&](std::size_t s, std::size_t, float v) {
        const ColumnEncoding& rec = columns[s];
        // The same conversion as in the fit, so a raw value reaches the category it was counted
        // under.
        const std::uint32_t code = category_code(v);
        const auto it = std::lower_bound(rec.categories.begin(), rec.categories.end(), code);
        // lower_bound returns the first code not below the one sought, so equality must be tested:
        // with categories 2 and 5, code 3 lands on 5 and gets the prior. Missing cells never come
        // here and stay missing instead of taking the prior.
        if (it == rec.categories.end() || *it != code) return p;
        return rec.values[static_cast<std::size_t>(it - rec.categories.begin())];
      });
  return rebuild(matrix, std::move(values), types);
}

// `code` is a category code, not a raw feature value; the truncation that transform applies has to
// be done by the caller.
std::optional<float> FittedTargetStats::encoding(std::uint64_t column, std::uint32_t code) const {
  for (const ColumnEncoding& rec : columns) {
    if (rec.column != column) continue;
    const auto it = std::lower_bound(rec.categories.begin(), rec.categories.end(), code);
    if (it == rec.categories.end() || *it != code) return prior;
    return rec.values[static_cast<std::size_t>(it - rec.categories.begin())];
  }
  return std::nullopt;
}

// The key names must match kColumnFields and kReprFields below, which require each of them when
// the document is read back.
std::string FittedTargetStats::serialize() const {
  std::string out;
  json::Writer w(out, json::Writer::Layout::Compact);
  w.begin_object();
  w.key("n_cols").write_u64(n_cols);
  w.key("prior").write_f32(prior);
  w.key("columns").begin_array();
  for (const ColumnEncoding& rec : columns) {
    w.begin_object();
    w.key("column").write_u64(rec.column);
    w.key("categories").write_u32_array(rec.categories);
    w.key("values").write_f32_array(rec.values);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

namespace {

constexpr json::Field<ColumnEncoding> kColumnFields[] = {
    {"column", json::Absence::Required, json::into<&ColumnEncoding::column, json::read_u64>},
    {"categories", json::Absence::Required,
     json::into<&ColumnEncoding::categories, json::read_u32_array>},
    {"values", json::Absence::Required,
     json::into<&ColumnEncoding::values, json::read_f32_array_via_f64>},
};
constexpr json::RecordLayout<ColumnEncoding> kColumnLayout{"struct ColumnEncoding", kColumnFields};

// The records are moved into `out` only after the whole list was read, so a failure leaves
// out.columns untouched.
json::JsonStatus read_columns(json::Reader& r, FittedRepr& out) {
  auto v = json::read_records(r, kColumnLayout);
  if (!v) return std::unexpected(std::move(v.error()));
  out.columns = std::move(*v);
  return {};
}

constexpr json::Field<FittedRepr> kReprFields[] = {
    {"n_cols", json::Absence::Required, json::into<&FittedRepr::n_cols, json::read_u64>},
    {"prior", json::Absence::Required, json::into<&FittedRepr::prior, json::read_f32_via_f64>},
    {"columns", json::Absence::Required, read_columns},
};
constexpr json::RecordLayout<FittedRepr> kReprLayout{"struct FittedRepr", kReprFields};

Error bad_table(std::string_view reason) {
  return Error::model_format(text::cat("target encoder: ", reason));
}

}  // namespace

// The result is a FittedRepr and not a table, so it has to pass through validate_target_stats
// before transform or encoding can be used.
Result<FittedRepr> FittedTargetStats::deserialize(std::string_view bytes) {
  FittedRepr out;
  auto st = json::read_whole_record(bytes, kReprLayout, out);
  if (!st) return fail(Error::json(std::move(st.error())));
  return out;
}

Result<FittedTargetStats> validate_target_stats(FittedRepr stored) {
  if (!std::isfinite(stored.prior)) return fail(bad_table("prior must be finite"));
  if (stored.columns.empty()) return fail(bad_table("no encoded columns"));
  // n_cols comes from the document and may be any u64: only the listed
  // columns are remembered, never a table sized by n_cols.
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(stored.columns.size());
  for (const ColumnEncoding& rec : stored.columns) {
    // The insert reports false for a column already seen. With n_cols = 0 every column fails the
    // first test.
    if (rec.column >= stored.n_cols || !seen.insert(rec.column).second) {
      return fail(bad_table("encoded columns must be distinct and < n_cols"));
    }
    // Lookups find a position in the categories and use it to index the values, so a shorter value
    // list would be read past its end.
    if (rec.categories.size() != rec.values.size()) {
      return fail(bad_table("categories and values differ in length"));
    }
    for (std::size_t i = 1; i < rec.categories.size(); ++i) {
      // The strict comparison refuses repeats as well as descending codes. An empty list passes,
      // and every code looked up in such a record gets the prior.
      if (!(rec.categories[i - 1] < rec.categories[i])) {
        return fail(bad_table("categories must be strictly ascending"));
      }
    }
    for (float v : rec.values) {
      if (!std::isfinite(v)) return fail(bad_table("encoded values must be finite"));
    }
  }
  FittedTargetStats table;
  table.columns = std::move(stored.columns);
  table.n_cols = stored.n_cols;
  table.prior = stored.prior;
  return table;
}

}  // namespace tarnvelde::data

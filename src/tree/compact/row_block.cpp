#include "tree/compact/row_block.hpp"

#include <xmmintrin.h>
#include <emmintrin.h>

#include <cmath>
#include <limits>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::tree::compact {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Checks that rows [start, start + rows) lie inside a source of `n_rows` rows.
void check_range(std::size_t start, std::size_t rows, std::size_t n_rows) {
  if (start > n_rows || rows > n_rows - start) [[unlikely]]
    error::index_out_of_bounds(rows == 0 ? start : start + (rows - 1), n_rows);
}

// Writes the two keys of value v (NaN = missing) of feature f into lane
// `lane` of the group starting at `group`.
inline void put_keys(std::uint32_t* group, std::size_t f, std::size_t lane, float v) noexcept {
  std::uint32_t* run = group + f * kWordsPerFeature + lane;
  run[0] = key(v);
  run[kLanes] = negated_key(v);
}

// key(v) and key(0.0 - v) of four values (the four lanes of one feature),
// stored into lanes [0, 4) of the feature's two runs. Bit for bit the scalar
// `key`: v + 0.0 folds -0.0 into +0.0, NaN lanes are masked to 0.
inline void put_keys4(std::uint32_t* run, __m128 v) noexcept {
  const __m128 zero = _mm_setzero_ps();
  const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i present = _mm_castps_si128(_mm_cmpord_ps(v, v));
  const __m128i b = _mm_castps_si128(_mm_add_ps(v, zero));
  const __m128i nb = _mm_castps_si128(_mm_add_ps(_mm_sub_ps(zero, v), zero));
  const __m128i k = _mm_xor_si128(b, _mm_or_si128(_mm_srai_epi32(b, 31), sign));
  const __m128i nk = _mm_xor_si128(nb, _mm_or_si128(_mm_srai_epi32(nb, 31), sign));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(run), _mm_and_si128(present, k));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(run + kLanes), _mm_and_si128(present, nk));
}

// Writes every lane word of one group from its 16 row-major source rows
// (`rows`, n values each). With a marker, values equal to it are missing.
// Four rows and four features at a time: a 4x4 transpose turns row vectors
// into the lane vectors of the runs.
void fill_group(const float* rows, std::size_t n, std::uint32_t* group,
                std::optional<float> marker) noexcept {
  const __m128 mark = _mm_set1_ps(marker ? *marker : 0.0f);
  const __m128 nan = _mm_set1_ps(kNaN);
  auto clean = [&](__m128 v) {
    if (!marker) return v;
    const __m128 hit = _mm_cmpeq_ps(v, mark);
    return _mm_or_ps(_mm_andnot_ps(hit, v), _mm_and_ps(hit, nan));
  };
  for (std::size_t l0 = 0; l0 < kLanes; l0 += 4) {
    const float* r0 = rows + l0 * n;
    const float* r1 = r0 + n;
    const float* r2 = r1 + n;
    const float* r3 = r2 + n;
    std::size_t f = 0;
    for (; f + 4 <= n; f += 4) {
      __m128 a = clean(_mm_loadu_ps(r0 + f));
      __m128 b = clean(_mm_loadu_ps(r1 + f));
      __m128 c = clean(_mm_loadu_ps(r2 + f));
      __m128 d = clean(_mm_loadu_ps(r3 + f));
      _MM_TRANSPOSE4_PS(a, b, c, d);
      std::uint32_t* run = group + f * kWordsPerFeature + l0;
      put_keys4(run, a);
      put_keys4(run + kWordsPerFeature, b);
      put_keys4(run + 2 * kWordsPerFeature, c);
      put_keys4(run + 3 * kWordsPerFeature, d);
    }
    for (; f < n; ++f) {
      const float* r[4] = {r0, r1, r2, r3};
      for (std::size_t j = 0; j < 4; ++j) {
        const float v = r[j][f];
        put_keys(group, f, l0 + j, marker && v == *marker ? kNaN : v);
      }
    }
  }
}

}  // namespace

RowBlock RowBlock::for_rows(const data::RowSource& rows) {
  if (const data::DenseBlock* d = rows.dense()) return borrowed(d->values, d->n_cols);
  const data::DMatrix& m = *rows.matrix();
  RowBlock b;
  b.matrix_ = &m;
  b.n_cols_ = m.n_cols();
  if (m.is_dense()) {
    if (std::isnan(m.missing())) {
      b.form_ = Form::Borrowed;
      b.values_ = m.dense_values();
    } else {
      b.form_ = Form::Owned;
    }
  } else {
    b.form_ = m.n_cols() > kWideColumns ? Form::Wide : Form::Owned;
  }
  return b;
}

RowBlock RowBlock::for_dense_rows(const data::RowSource& rows) {
  RowBlock b = for_rows(rows);
  if (b.form_ == Form::Wide) b.form_ = Form::Owned;
  return b;
}

RowBlock RowBlock::borrowed(std::span<const float> values, std::size_t n_cols) {
  TARNVELDE_ASSERT(n_cols >= 1, "a borrowed row block needs at least one column");
  RowBlock b;
  b.form_ = Form::Borrowed;
  b.values_ = values;
  b.n_cols_ = n_cols;
  return b;
}

void RowBlock::load(std::size_t start, std::size_t rows) {
  const std::size_t n = n_cols_;
  const std::size_t groups = rows / kLanes;
  const std::size_t lane_rows = groups * kLanes;
  const std::size_t tail_rows = rows - lane_rows;

  if (form_ == Form::Wide) {
    // Nothing is prepared: values are looked up per split (rows beyond the
    // matrix read as missing there).
    start_ = start;
    rows_ = rows;
    return;
  }

  const std::size_t lane_words =
      data::detail::alloc_product(data::detail::alloc_product(groups, kWordsPerFeature), n);

  if (form_ == Form::Borrowed) {
    check_range(start, rows, values_.size() / n);
    start_ = start;
    rows_ = rows;
    // Every word is overwritten below; growing zero-fills only the new part.
    lanes_.resize(lane_words);
    for (std::size_t g = 0; g < groups; ++g) {
      fill_group(values_.data() + (start + g * kLanes) * n, n,
                 lanes_.data() + g * kWordsPerFeature * n, std::nullopt);
    }
    return;
  }

  // Owned: start from an all-missing block, then fill the present values.
  const data::DMatrix& m = *matrix_;
  check_range(start, rows, m.n_rows());
  start_ = start;
  rows_ = rows;
  lanes_.assign(lane_words, 0u);
  tail_.assign(data::detail::alloc_product(tail_rows, n), kNaN);
  const data::MissingRule missing = m.missing_rule();

  if (const data::DenseStorage* d = m.dense()) {
    const float* values = d->values().data();
    // Owned dense matrices have a marker other than NaN (NaN markers are
    // borrowed), and their stored values are never NaN.
    for (std::size_t g = 0; g < groups; ++g) {
      fill_group(values + (start + g * kLanes) * n, n, lanes_.data() + g * kWordsPerFeature * n,
                 m.missing());
    }
    for (std::size_t i = lane_rows; i < rows; ++i) {
      const float* row = values + (start + i) * n;
      float* out = tail_.data() + (i - lane_rows) * n;
      for (std::size_t f = 0; f < n; ++f) out[f] = missing.is_missing(row[f]) ? kNaN : row[f];
    }
    return;
  }

  const data::CsrStorage& csr = *m.csr();
  for (std::size_t i = 0; i < rows; ++i) {
    const std::span<const std::uint32_t> cols = csr.row_indices(start + i);
    const std::span<const float> vals = csr.row_values(start + i);
    // Last entry first, so that with repeated columns the first one wins.
    if (i < lane_rows) {
      std::uint32_t* group = lanes_.data() + (i / kLanes) * kWordsPerFeature * n;
      const std::size_t lane = i % kLanes;
      for (std::size_t e = cols.size(); e-- > 0;) {
        error::check_index(cols[e], n);
        const float v = missing.is_missing(vals[e]) ? kNaN : vals[e];
        put_keys(group, cols[e], lane, v);
      }
    } else {
      float* out = tail_.data() + (i - lane_rows) * n;
      for (std::size_t e = cols.size(); e-- > 0;) {
        error::check_index(cols[e], n);
        out[cols[e]] = missing.is_missing(vals[e]) ? kNaN : vals[e];
      }
    }
  }
}

std::optional<std::span<const float>> RowBlock::dense_row(std::size_t i) const {
  switch (form_) {
    case Form::Borrowed:
      error::check_index(i, rows_);
      return values_.subspan((start_ + i) * n_cols_, n_cols_);
    case Form::Owned: {
      const std::size_t lane_rows = groups() * kLanes;
      if (i < lane_rows) error::internal_failure("row-major access to a lane-major scratch row");
      error::check_index(i - lane_rows, tail_rows());
      return std::span<const float>(tail_).subspan((i - lane_rows) * n_cols_, n_cols_);
    }
    case Form::Wide:
      break;
  }
  return std::nullopt;
}

float RowBlock::wide_value(std::size_t i, std::uint32_t feature) const {
  const data::CsrStorage* csr = matrix_ ? matrix_->csr() : nullptr;
  if (form_ != Form::Wide || csr == nullptr) [[unlikely]]
    error::unreachable("only wide blocks look values up per split");
  const std::size_t row = start_ + i;
  if (row >= matrix_->n_rows() || feature >= matrix_->n_cols()) return kNaN;
  const std::span<const std::uint32_t> cols = csr->row_indices(row);
  for (std::size_t e = 0; e < cols.size(); ++e) {
    if (cols[e] == feature) {
      const float v = csr->row_values(row)[e];
      return matrix_->is_missing(v) ? kNaN : v;
    }
  }
  return kNaN;
}

}  // namespace tarnvelde::tree::compact

#include "data/dmatrix.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "data/alloc.hpp"
#include "data/finite_scan.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "util/page_map.hpp"

namespace tarnvelde::data {

Status check_row_count(std::uint64_t n_rows) {
  if (n_rows > kMaxRows) {
    return fail(Error::invalid_data(
        "dataset", text::cat(n_rows, " rows exceed the 4294967295 rows a matrix can index")));
  }
  return {};
}

namespace {

bool copy_in_parallel(std::size_t n) { return n >= kParallelValues && pool::current_num_threads() > 1; }

// Whether piece(lo, hi) finds an offender in some chunk of [0, n): the
// whole range at once, or with `parallel` kScanChunk chunks on the pool,
// where once one chunk has found an offender, chunks not yet started are
// skipped. The answer is the same whatever the schedule.
template <class Piece>
bool any_chunk_offends(std::size_t n, bool parallel, Piece&& piece) {
  if (!parallel) return piece(std::size_t{0}, n);
  std::atomic<bool> found{false};
  pool::for_each_chunk(0, n, kScanChunk, [&](std::size_t lo, std::size_t hi) {
    if (found.load(std::memory_order_relaxed)) return;
    if (piece(lo, hi)) found.store(true, std::memory_order_relaxed);
  });
  return found.load(std::memory_order_relaxed);
}

}  // namespace

bool has_nonfinite_present(std::span<const float> values, float missing) {
  const detail::ScanRule rule = detail::scan_rule_for(missing);
  return any_chunk_offends(values.size(), copy_in_parallel(values.size()), [&](std::size_t lo, std::size_t hi) {
    return detail::scan_has_offender(values.data() + lo, hi - lo, rule);
  });
}

Result<std::uint32_t> check_csr_index(std::int64_t index) {
  if (index < 0) return fail(Error::invalid_data("csr indices", text::cat("negative entry ", index)));
  if (index > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return fail(Error::invalid_data("csr indices",
                                    text::cat("column ", index, " does not fit in 32 bits")));
  }
  return static_cast<std::uint32_t>(index);
}

Result<std::vector<std::uint32_t>> check_csr_indices(std::span<const std::int64_t> indices) {
  std::vector<std::uint32_t> out(indices.size());
  // One branch-light pass over all; the precise error is found only on failure.
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::uint64_t u = static_cast<std::uint64_t>(indices[i]);
    bad |= u >> 32;  // negative values have the high bits set too
    out[i] = static_cast<std::uint32_t>(u);
  }
  if (bad != 0) {
    for (std::int64_t v : indices) {
      auto r = check_csr_index(v);
      if (!r) return fail(std::move(r.error()));
    }
  }
  return out;
}

DMatrix::DMatrix(FeatureStorage storage, std::size_t n_rows, std::size_t n_cols, float missing)
    : feature_types_(detail::alloc_vector<std::uint8_t>(n_cols, kNumericFeature)),
      n_targets_(1),
      n_rows_(n_rows),
      n_cols_(n_cols),
      storage_(std::move(storage)),
      missing_(missing) {}

namespace {

// check_dense's checks before the finite scan.
Status check_dense_shape(std::span<const float> data, std::size_t n_rows, std::size_t n_cols) {
  if (n_rows == 0 || n_cols == 0) return fail(Error::empty_dataset("from_dense: zero rows or columns"));
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_cols, &cells)) {
    return fail(Error::invalid_data("data", "n_rows * n_cols overflows usize"));
  }
  if (auto ok = check_row_count(n_rows); !ok) return fail(std::move(ok.error()));
  if (data.size() != cells) {
    return fail(Error::dimension_mismatch("dense data length", cells, data.size()));
  }
  return {};
}

Error nonfinite_error() { return Error::invalid_data("data", "non-missing feature values must be finite"); }

}  // namespace

Result<bool> DMatrix::check_dense(std::span<const float> data, std::size_t n_rows,
                                  std::size_t n_cols, float missing) {
  if (auto ok = check_dense_shape(data, n_rows, n_cols); !ok) return fail(std::move(ok.error()));
  if (has_nonfinite_present(data, missing)) return fail(nonfinite_error());
  return copy_in_parallel(data.size());
}

namespace {

// A buffer of n floats left uninitialised: every value is written by the copy.
// Arrays of util::kPageMapMin bytes and more are mapped from the system
// (huge pages from util::kHugePageMapMin bytes): their first writes, by the
// pool's workers, then fault in a few hundred huge pages rather than one
// small page per 4 KiB, each fault clearing its page, under the process's
// memory-map lock. They are recycled (util::map_recycled_pages): a matrix
// made again at the size of the last one freed, as a prediction batch made
// for every call, takes over its resident pages without faulting or clearing
// them.
std::shared_ptr<float[]> uninitialised_floats(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_array_new_length();
  const std::size_t bytes = n * sizeof(float);
  if (bytes < util::kPageMapMin) return std::shared_ptr<float[]>(new float[n]);
  return std::shared_ptr<float[]>(static_cast<float*>(util::map_recycled_pages(bytes)),
                                  [bytes](float* p) { util::recycle_pages(p, bytes); });
}

// A shared float array that owns an adopted vector.
std::shared_ptr<float[]> adopt(std::vector<float> v) {
  auto owner = std::make_shared<std::vector<float>>(std::move(v));
  float* p = owner->data();
  return std::shared_ptr<float[]>(std::move(owner), p);
}

// Values per piece of copy_scanning: a piece is scanned, then copied while
// it is still in the core's first cache.
constexpr std::size_t kCopyPiece = 8192;

// Copies of this many values and more bypass the caches: a matrix of 16 MiB
// and more would push out most of what they hold, and is read back from
// memory anyway.
constexpr std::size_t kStreamValues = std::size_t{4} << 20;

// Copies [src, src + n) to dst, with stores that bypass the caches when
// `stream` holds and dst is 16-byte aligned; fenced, so that the values are
// visible to whichever thread reads them once this returns.
void stream_copy(const float* src, float* dst, std::size_t n, bool stream) noexcept {
#if defined(__x86_64__)
  if (stream && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128 a = _mm_loadu_ps(src + i);
      const __m128 b = _mm_loadu_ps(src + i + 4);
      const __m128 c = _mm_loadu_ps(src + i + 8);
      const __m128 d = _mm_loadu_ps(src + i + 12);
      _mm_stream_ps(dst + i, a);
      _mm_stream_ps(dst + i + 4, b);
      _mm_stream_ps(dst + i + 8, c);
      _mm_stream_ps(dst + i + 12, d);
    }
    if (i < n) std::memcpy(dst + i, src + i, (n - i) * sizeof(float));
    _mm_sfence();
    return;
  }
#else
  (void)stream;
#endif
  std::memcpy(dst, src, n * sizeof(float));
}

// Copies n values from src to dst, scanning each piece before it is copied,
// so that the source is read from memory once: whether some value offends
// `rule` (dst then holds an unspecified part of the copy). In parallel over
// kScanChunk chunks with `parallel`; once an offender is found, the chunks
// not yet started are skipped.
bool copy_scanning(const float* src, float* dst, std::size_t n, detail::ScanRule rule, bool parallel) {
  const bool stream = n >= kStreamValues;
  return any_chunk_offends(n, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; a += kCopyPiece) {
      const std::size_t m = std::min(kCopyPiece, hi - a);
      if (detail::scan_has_offender(src + a, m, rule)) return true;
      stream_copy(src + a, dst + a, m, stream);
    }
    return false;
  });
}

void copy_values(const float* src, float* dst, std::size_t n, bool parallel) {
  if (n == 0) return;
  if (!parallel) {
    std::memcpy(dst, src, n * sizeof(float));
    return;
  }
  pool::for_each_chunk(0, n, kScanChunk, [&](std::size_t lo, std::size_t hi) {
    std::memcpy(dst + lo, src + lo, (hi - lo) * sizeof(float));
  });
}

}  // namespace

Result<DMatrix> DMatrix::from_dense(std::span<const float> data, std::size_t n_rows,
                                    std::size_t n_cols, float missing) {
  if (auto ok = check_dense_shape(data, n_rows, n_cols); !ok) return fail(std::move(ok.error()));
  DenseStorage dense{uninitialised_floats(data.size()), data.size()};
  if (copy_scanning(data.data(), dense.data.get(), data.size(), detail::scan_rule_for(missing),
                    copy_in_parallel(data.size()))) {
    return fail(nonfinite_error());
  }
  return DMatrix(FeatureStorage(std::move(dense)), n_rows, n_cols, missing);
}

Result<DMatrix> DMatrix::from_vec(std::vector<float> values, std::size_t n_rows,
                                  std::size_t n_cols) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (auto ok = check_dense(values, n_rows, n_cols, nan); !ok) return fail(std::move(ok.error()));
  const std::size_t len = values.size();
  DenseStorage dense{adopt(std::move(values)), len};
  return DMatrix(FeatureStorage(std::move(dense)), n_rows, n_cols, nan);
}

Result<DMatrix> DMatrix::from_written(std::size_t n_rows, std::size_t n_cols,
                                      const std::function<void(std::span<float>)>& write) {
  return from_written(n_rows, n_cols, write, DenseStorage{});
}

namespace {

// from_written's buffer, written by `write`, with the finite scan when `scan`.
Result<DenseStorage> written_values(std::size_t n_rows, std::size_t n_cols,
                                    const std::function<void(std::span<float>)>& write,
                                    const DenseStorage& reuse, bool scan) {
  if (n_rows == 0 || n_cols == 0) return fail(Error::empty_dataset("from_dense: zero rows or columns"));
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_cols, &cells)) {
    return fail(Error::invalid_data("data", "n_rows * n_cols overflows usize"));
  }
  if (auto ok = check_row_count(n_rows); !ok) return fail(std::move(ok.error()));
  DenseStorage dense{reuse.data && reuse.len >= cells ? reuse.data : uninitialised_floats(cells), cells};
  write(std::span<float>(dense.data.get(), cells));
  if (scan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (auto ok = DMatrix::check_dense(dense.values(), n_rows, n_cols, nan); !ok) return fail(std::move(ok.error()));
  }
  return dense;
}

}  // namespace

Result<DMatrix> DMatrix::from_written(std::size_t n_rows, std::size_t n_cols,
                                      const std::function<void(std::span<float>)>& write,
                                      const DenseStorage& reuse) {
  auto dense = written_values(n_rows, n_cols, write, reuse, true);
  if (!dense) return fail(std::move(dense.error()));
  return DMatrix(FeatureStorage(std::move(*dense)), n_rows, n_cols, std::numeric_limits<float>::quiet_NaN());
}

Result<DMatrix> DMatrix::from_copied_cells(std::size_t n_rows, std::size_t n_cols,
                                           const std::function<void(std::span<float>)>& write,
                                           const DenseStorage& reuse) {
  auto dense = written_values(n_rows, n_cols, write, reuse, false);
  if (!dense) return fail(std::move(dense.error()));
  return DMatrix(FeatureStorage(std::move(*dense)), n_rows, n_cols, std::numeric_limits<float>::quiet_NaN());
}

namespace {

// The first row that lists a column twice, in stored order: (column, row).
std::optional<std::pair<std::uint32_t, std::size_t>> find_duplicate_column(
    std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
    std::uint32_t max_col) {
  const std::size_t n_rows = indptr.size() - 1;
  const std::size_t nnz = indices.size();
  // A stamp per column when the table is no larger than the entries
  // themselves; otherwise each row is checked on its own.
  const std::size_t table = static_cast<std::size_t>(max_col) + 1;
  if (table <= std::max<std::size_t>(nnz, 65536)) {
    std::vector<std::uint32_t> stamp(table, 0);  // row + 1 of the last row holding the column
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto tag = static_cast<std::uint32_t>(r + 1);
      for (std::uint64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
        const std::uint32_t c = indices[k];
        if (stamp[c] == tag) return std::pair{c, r};
        stamp[c] = tag;
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted;  // (column, position)
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint64_t b = indptr[r];
    const std::uint64_t e = indptr[r + 1];
    if (e - b <= 16) {
      for (std::uint64_t k = b + 1; k < e; ++k) {
        for (std::uint64_t j = b; j < k; ++j) {
          if (indices[j] == indices[k]) return std::pair{indices[k], r};
        }
      }
      continue;
    }
    sorted.clear();
    for (std::uint64_t k = b; k < e; ++k) sorted.emplace_back(indices[k], k);
    std::sort(sorted.begin(), sorted.end());
    // The first repetition met is the smallest position that is a second
    // occurrence of its column.
    std::uint64_t first = e;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].first == sorted[i - 1].first) first = std::min(first, sorted[i].second);
    }
    if (first != e) return std::pair{indices[first], r};
  }
  return std::nullopt;
}

}  // namespace

Result<DMatrix> DMatrix::from_csr(std::vector<std::uint64_t> indptr,
                                  std::vector<std::uint32_t> indices, std::vector<float> values,
                                  std::size_t n_cols) {
  if (indptr.empty()) return fail(Error::empty_dataset("from_csr: empty indptr"));
  if (n_cols == 0 || indptr.size() == 1) {
    return fail(Error::empty_dataset("from_csr: zero rows or columns"));
  }
  if (auto ok = check_row_count(indptr.size() - 1); !ok) return fail(std::move(ok.error()));
  if (values.size() != indices.size()) {
    return fail(Error::dimension_mismatch("csr indices/values length", indices.size(),
                                          values.size()));
  }
  if (indptr[0] != 0) return fail(Error::invalid_data("csr indptr", "the first offset must be 0"));
  const std::uint64_t nnz = values.size();
  {
    std::uint64_t bad = 0;
    for (std::size_t i = 1; i < indptr.size(); ++i) {
      bad |= static_cast<std::uint64_t>(indptr[i] < indptr[i - 1]) |
             static_cast<std::uint64_t>(indptr[i] > nnz);
    }
    if (bad != 0) {
      return fail(Error::invalid_data("csr indptr",
                                      "offsets must be monotonic and within the values array"));
    }
  }
  if (indptr.back() != nnz) {
    return fail(Error::dimension_mismatch("csr indptr terminal", nnz, indptr.back()));
  }
  std::uint32_t max_col = 0;
  if (!indices.empty()) {
    for (std::uint32_t c : indices) max_col = std::max(max_col, c);
    if (max_col >= n_cols) return fail(Error::feature_out_of_bounds(max_col, n_cols));
  }
  // With a finite marker every NaN and infinity is offending.
  if (has_nonfinite_present(values, 0.0f)) {
    return fail(Error::invalid_data("csr values", "stored feature values must be finite"));
  }
  if (!indices.empty()) {
    if (auto dup = find_duplicate_column(indptr, indices, max_col)) {
      return fail(Error::invalid_data(
          "csr indices", text::cat("duplicate column ", dup->first, " in row ", dup->second)));
    }
  }
  CsrStorage csr{std::make_shared<const std::vector<std::uint64_t>>(std::move(indptr)),
                 std::make_shared<const std::vector<std::uint32_t>>(std::move(indices)),
                 std::make_shared<const std::vector<float>>(std::move(values))};
  return assemble_csr(std::move(csr), n_cols);
}

DMatrix DMatrix::assemble_csr(CsrStorage storage, std::size_t n_cols) {
  const std::size_t n_rows = storage.n_rows();
  return DMatrix(FeatureStorage(std::move(storage)), n_rows, n_cols,
                 std::numeric_limits<float>::quiet_NaN());
}

std::optional<std::span<float>> DMatrix::values_mut() {
  DenseStorage* d = std::get_if<DenseStorage>(&storage_);
  if (d == nullptr) return std::nullopt;
  // Another holder may only let go concurrently, never take a new share of
  // this matrix's buffer, so a count of 1 means the buffer is ours alone.
  if (d->data.use_count() > 1) {
    auto own = uninitialised_floats(d->len);
    copy_values(d->data.get(), own.get(), d->len,
                d->len >= kParallelValues && pool::current_num_threads() > 1);
    d->data = std::move(own);
  }
  return std::span<float>(d->data.get(), d->len);
}

Result<DMatrix> csr_dmatrix_job(std::span<const std::int64_t> indptr,
                                std::span<const std::int64_t> indices,
                                std::span<const float> values, std::size_t n_cols,
                                const DMatrixInfo& info) {
  std::vector<std::uint64_t> offsets(indptr.size());
  for (std::size_t i = 0; i < indptr.size(); ++i) {
    if (indptr[i] < 0) {
      return fail(Error::invalid_data("csr indptr", text::cat("negative entry ", indptr[i])));
    }
    offsets[i] = static_cast<std::uint64_t>(indptr[i]);
  }
  auto columns = check_csr_indices(indices);
  if (!columns) return fail(std::move(columns.error()));
  std::vector<float> vals(values.begin(), values.end());
  auto m = DMatrix::from_csr(std::move(offsets), std::move(*columns), std::move(vals), n_cols);
  if (!m) return fail(std::move(m.error()));
  return DMatrix::with_info(std::move(*m), info);
}

}  // namespace tarnvelde::data

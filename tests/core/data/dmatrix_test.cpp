/*
 * Fixes how DMatrix is built from dense and CSR input and how its storage is shared. Tables of
 * cases feed one constructor and compare the whole error text, with `<ok>` for success; some
 * inputs break two rules at once, so the text also shows which check runs first. Other cases
 * repeat a build at several worker counts, since dense scanning and copying turn parallel at
 * kParallelValues values. Buffer addresses serve as evidence: equal pointers show that a vector
 * was taken over or a clone shares its block, unequal ones that a write made a private copy first.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "pool/sized.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::data {
namespace {

using tarnvelde::testing::error_text;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

// One from_dense call and its outcome. `missing` is the marker that stands for an absent cell; a
// non-finite value is accepted only where it matches that marker.
struct DenseCase {
  const char* name;
  std::vector<float> data;
  std::size_t n_rows;
  std::size_t n_cols;
  float missing;
  const char* expected;  // error text, or "<ok>"
};

TEST(DMatrixDense, ChecksRunInOrderWithExactTexts) {
  // Reusing six values with wrong shapes makes the length wrong too, so a case that reports zero
  // rows, overflow or the row limit shows that check running before the length check.
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  std::vector<float> long_tail(1000, 1.0f);
  long_tail[999] = -kInf;  // in the tail after three full blocks
  std::vector<float> second_block(1000, 1.0f);
  second_block[300] = kNaN;
  // 2^62 rows x 8 columns is 2^65, which wraps to 0 in 64 bits, so the product has to be checked
  // before it is compared with the length. 4294967295 is 2^32 - 1, the largest row count accepted,
  // hence the length error in that case.
  const DenseCase cases[] = {
      {"zero rows before the length check", six, 0, 3, kNaN,
       "empty dataset: from_dense: zero rows or columns"},
      {"zero columns", six, 2, 0, kNaN, "empty dataset: from_dense: zero rows or columns"},
      {"cell count overflow", six, std::size_t{1} << 62, 8, kNaN,
       "invalid data: n_rows * n_cols overflows usize"},
      {"more rows than 32-bit ids", six, std::size_t{1} << 32, 1, kNaN,
       "invalid dataset: 4294967296 rows exceed the 4294967295 rows a matrix can index"},
      {"largest row count passes the row check", six, 4294967295u, 1, kNaN,
       "dimension mismatch: dense data length (expected 4294967295, got 6)"},
      {"length", six, 2, 4, kNaN, "dimension mismatch: dense data length (expected 8, got 6)"},
      {"NaN with a zero marker", {1, kNaN, 3, 0}, 2, 2, 0.0f,
       "invalid data: non-missing feature values must be finite"},
      {"NaN with a NaN marker", {1, kNaN, 3, -kNaN}, 2, 2, kNaN, "<ok>"},
      {"+inf with a NaN marker", {1, kNaN, kInf, 0}, 2, 2, kNaN,
       "invalid data: non-missing feature values must be finite"},
      {"-inf with a NaN marker", {1, -kInf}, 1, 2, kNaN,
       "invalid data: non-missing feature values must be finite"},
      {"+inf with a +inf marker", {1, kInf, kInf, 0}, 2, 2, kInf, "<ok>"},
      {"-inf with a +inf marker", {1, kInf, -kInf, 0}, 2, 2, kInf,
       "invalid data: non-missing feature values must be finite"},
      {"NaN with a +inf marker", {1, kInf, kNaN, 0}, 2, 2, kInf,
       "invalid data: non-missing feature values must be finite"},
      {"+inf with a finite marker", {-999, kInf}, 1, 2, -999.0f,
       "invalid data: non-missing feature values must be finite"},
      {"marker value itself", {-999, 3}, 1, 2, -999.0f, "<ok>"},
      {"offender in the tail", long_tail, 10, 100, kInf,
       "invalid data: non-missing feature values must be finite"},
      {"offender in a later block", second_block, 1000, 1, 0.0f,
       "invalid data: non-missing feature values must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DMatrix::from_dense(c.data, c.n_rows, c.n_cols, c.missing);
    EXPECT_EQ(error_text(m), c.expected);
    if (m) {
      EXPECT_EQ(m->n_rows(), c.n_rows);
      EXPECT_EQ(m->n_cols(), c.n_cols);
      // Bytes are compared because NaN never equals itself and because -NaN must keep its sign
      // bit.
      EXPECT_EQ(std::memcmp(m->dense_values().data(), c.data.data(), c.data.size() * 4), 0);
      EXPECT_EQ(m->feature_types().size(), c.n_cols);
      EXPECT_EQ(m->n_targets(), 1u);
      EXPECT_FALSE(m->labels() || m->weights() || m->group_ptr() || m->base_margin());
    }
  }
}

TEST(DMatrixDense, FromVecTakesTheVectorWithNaNMarker) {
  std::vector<float> v = {1, kNaN, 3, 4};
  // The address is taken before the move; finding it again in the matrix shows that the vector's
  // buffer was taken over and not copied.
  const float* p = v.data();
  auto m = DMatrix::from_vec(std::move(v), 2, 2);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(m->dense_values().data(), p);
  EXPECT_TRUE(std::isnan(m->missing()));
  EXPECT_EQ(error_text(DMatrix::from_vec({1, kInf}, 1, 2)),
            "invalid data: non-missing feature values must be finite");
  EXPECT_EQ(error_text(DMatrix::from_vec({1, 2, 3}, 1, 2)),
            "dimension mismatch: dense data length (expected 2, got 3)");
}

TEST(DMatrixDense, RowLimitIsInclusive) {
  EXPECT_TRUE(check_row_count(4294967295u));
  EXPECT_EQ(check_row_count(4294967296u).error().to_string(),
            "invalid dataset: 4294967296 rows exceed the 4294967295 rows a matrix can index");
  EXPECT_EQ(check_row_count(4294967296u).error().kind(), Error::Kind::InvalidData);
}

// A block above the parallel threshold with distinct finite values.
std::vector<float> big_block(std::size_t n) {
  std::vector<float> v(n);
  // Values cycle from -500 to 499, so index 0 and index 1000 both hold -500. The scan below uses
  // -500.0f as its marker, which therefore occurs in the data without being an error.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) - 500.0f;
  return v;
}

TEST(DMatrixDense, ParallelScanAndCopyAgreeWithSerial) {
  // Just above the threshold, so the eight-worker run takes the parallel path while the one-worker
  // run stays serial. Plain == is enough for the copies because no value is NaN.
  const std::size_t n = kParallelValues + 17;
  std::vector<float> v = big_block(n);
  // Valid input: identical copies at 1 and 8 workers.
  const std::vector<float> copied = tarnvelde::testing::expect_same_at_1_and_8([&] {
    auto m = DMatrix::from_dense(v, n, 1, kNaN);
    EXPECT_TRUE(m) << error_text(m);
    auto s = m->dense_values();
    return std::vector<float>(s.begin(), s.end());
  });
  EXPECT_EQ(copied, v);
  // One offender at chunk edges, in the middle and at the very end: the same
  // first error whatever the worker count.
  for (std::size_t at : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, kScanChunk - 1, kScanChunk,
                         7 * kScanChunk + 255, n / 2, n - 1}) {
    SCOPED_TRACE(at);
    std::vector<float> bad = v;
    // With a finite marker an infinity is an offender wherever it stands. The positions include
    // both sides of a chunk border, where a split that skips a value would show.
    bad[at] = kInf;
    for (std::size_t workers : {1u, 8u}) {
      auto r = pool::run_with_nthread(workers, [&]() -> Result<DMatrix> {
        return DMatrix::from_dense(bad, n, 1, -500.0f);
      });
      EXPECT_EQ(error_text(r), "invalid data: non-missing feature values must be finite")
          << workers << " workers";
    }
  }
}

// A matrix made at the size of one just freed takes over its storage and
// holds its own values only, from sources at any alignment; a refused one
// leaves the next with the right values too.
TEST(DMatrixDense, StorageOfAFreedMatrixIsRewrittenWhole) {
  // Both sources hold one value more than the matrix needs: the first matrix reads from element 0
  // and the second from element 1, so the copies start from differently aligned addresses.
  const std::size_t n = kParallelValues + 1001;
  const std::vector<float> first = big_block(n + 1);
  std::vector<float> second(n + 1);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i % 7) * 0.25f;
  // A NaN in the data makes plain float comparison useless, hence the comparison of bit patterns
  // below.
  second[5] = kNaN;
  for (std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    auto run = pool::run_with_nthread(workers, [&]() -> Result<bool> {
      // `kept` outlives the matrix it points into; it is only compared as an address and never
      // read.
      const float* kept = nullptr;
      {
        auto a = DMatrix::from_dense(std::span(first).first(n), n, 1, kNaN);
        if (!a) return fail(std::move(a.error()));
        kept = a->dense_values().data();
      }
      // The refused build comes between the freed matrix and the next one, with its infinity third
      // from the end. Whatever it did with the storage, `b` must get the same block back and hold
      // its own values throughout.
      std::vector<float> bad(second.begin() + 1, second.end());
      bad[n - 3] = kInf;
      EXPECT_FALSE(DMatrix::from_dense(bad, n, 1, kNaN));
      auto b = DMatrix::from_dense(std::span(second).subspan(1), n, 1, kNaN);
      if (!b) return fail(std::move(b.error()));
      EXPECT_EQ(b->dense_values().data(), kept);
      const auto got = b->dense_values();
      std::size_t differ = 0;
      for (std::size_t i = 0; i < n; ++i) {
        differ += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(second[i + 1]);
      }
      EXPECT_EQ(differ, 0u);
      return true;
    });
    EXPECT_TRUE(run) << error_text(run);
  }
}

// The bool from check_dense tells whether the copy is to run in parallel. Both conditions are
// needed: one value under the threshold with 8 workers gives false, and so does the threshold
// itself with 1 worker.
TEST(DMatrixDense, CopyRunsInParallelFromTheThresholdOnMultiWorkerPools) {
  struct Case {
    std::size_t len;
    std::size_t workers;
    bool parallel;
  };
  const std::vector<float> v(kParallelValues, 1.0f);
  for (Case c : {Case{kParallelValues, 8, true}, Case{kParallelValues - 1, 8, false},
                 Case{kParallelValues, 1, false}}) {
    auto r = pool::run_with_nthread(c.workers, [&]() -> Result<bool> {
      return DMatrix::check_dense(std::span(v).first(c.len), c.len, 1, kNaN);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.parallel) << c.len << " values, " << c.workers << " workers";
  }
}

TEST(DMatrixDense, HasNonfinitePresentFollowsTheMarker) {
  struct Case {
    float value;
    float missing;
    bool offends;
  };
  // A NaN marker excuses NaN of either sign, an infinite marker only the infinity of its own sign,
  // and a finite marker no non-finite value at all. The largest float and the smallest subnormal
  // are finite and pass.
  const Case cases[] = {
      {kNaN, kNaN, false},  {-kNaN, kNaN, false}, {kInf, kNaN, true},   {-kInf, kNaN, true},
      {kNaN, 0.0f, true},   {kInf, 1.0f, true},   {kInf, kInf, false},  {-kInf, kInf, true},
      {-kInf, -kInf, false}, {kInf, -kInf, true}, {kNaN, -kInf, true},  {3.0f, 3.0f, false},
      {std::numeric_limits<float>::max(), kNaN, false},
      {std::numeric_limits<float>::denorm_min(), 0.0f, false},
  };
  for (const auto& c : cases) {
    // The value at every position of a block and its tail.
    for (std::size_t at : {0u, 255u, 256u, 600u}) {
      // 601 values are two blocks of 256 and a tail of 89: the positions tried are the first
      // value, both sides of the first block border and the last value of the tail.
      std::vector<float> v(601, 2.0f);
      v[at] = c.value;
      EXPECT_EQ(has_nonfinite_present(v, c.missing), c.offends)
          << "value " << c.value << " marker " << c.missing << " at " << at;
    }
  }
}

// One from_csr call and its outcome. There is no marker field because absent cells are simply not
// stored, and a stored NaN is an error.
struct CsrCase {
  const char* name;
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  std::size_t n_cols;
  const char* expected;
};

TEST(DMatrixCsr, ChecksRunInOrderWithExactTexts) {
  // A long row (more than 16 entries) on a wide matrix, with column 5 repeated
  // before the repeat of column 999999.
  std::vector<std::uint32_t> long_row;
  // By position the row holds 999999 at 0 and then 101 to 119, with 5 written over positions 3 and
  // 10 and 999999 over position 15. Read from the left, the first repeat is column 5 at position
  // 10, though 999999 was seen earlier.
  for (std::uint32_t c = 0; c < 20; ++c) long_row.push_back(c == 0 ? 999999 : 100 + c);
  long_row[3] = 5;
  long_row[10] = 5;
  long_row[15] = 999999;
  const std::vector<float> twenty(20, 1.0f);
  // The table goes from the offsets through the column range and finite values to duplicates.
  // Inputs with two faults show the order: column 7 beside a NaN reports the column, a NaN beside
  // a duplicate reports the NaN. In the offsets 0, 2, 2, 5 row 1 is empty and row 2 holds columns
  // 2, 1, 2, so the duplicate belongs to row 2.
  const CsrCase cases[] = {
      {"empty indptr", {}, {}, {}, 3, "empty dataset: from_csr: empty indptr"},
      {"one offset means zero rows", {0}, {}, {}, 3, "empty dataset: from_csr: zero rows or columns"},
      {"zero columns", {0, 1}, {0}, {1}, 0, "empty dataset: from_csr: zero rows or columns"},
      {"values length", {0, 2}, {0, 1}, {1}, 3,
       "dimension mismatch: csr indices/values length (expected 2, got 1)"},
      {"first offset", {1, 1}, {0}, {1}, 3, "invalid csr indptr: the first offset must be 0"},
      {"decreasing offset", {0, 3, 2, 3}, {0, 1, 2}, {1, 2, 3}, 3,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"offset past the values", {0, 4, 3}, {0, 1, 2}, {1, 2, 3}, 3,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"terminal", {0, 2}, {0, 1, 2}, {1, 2, 3}, 3,
       "dimension mismatch: csr indptr terminal (expected 3, got 2)"},
      {"largest bad column", {0, 3}, {5, 9, 1}, {1, 2, 3}, 4,
       "feature index 9 out of bounds (num_features = 4)"},
      {"largest bad column, not the first", {0, 2}, {9, 5}, {1, 2}, 4,
       "feature index 9 out of bounds (num_features = 4)"},
      {"bad column before a NaN", {0, 2}, {0, 7}, {kNaN, 2}, 4,
       "feature index 7 out of bounds (num_features = 4)"},
      {"stored NaN", {0, 2}, {0, 1}, {1, kNaN}, 4,
       "invalid csr values: stored feature values must be finite"},
      {"stored inf", {0, 1, 2}, {0, 1}, {1, -kInf}, 4,
       "invalid csr values: stored feature values must be finite"},
      {"NaN before a duplicate", {0, 2}, {1, 1}, {kNaN, 2}, 4,
       "invalid csr values: stored feature values must be finite"},
      {"duplicate in row 0", {0, 3}, {3, 1, 3}, {1, 2, 3}, 4,
       "invalid csr indices: duplicate column 3 in row 0"},
      {"duplicate in a later row", {0, 2, 2, 5}, {0, 1, 2, 1, 2}, {1, 2, 3, 4, 5}, 4,
       "invalid csr indices: duplicate column 2 in row 2"},
      {"first repetition in a long row of a wide matrix", {0, 20}, long_row, twenty, 1000000,
       "invalid csr indices: duplicate column 5 in row 0"},
      {"short row of a wide matrix", {0, 1, 4}, {7, 999999, 3, 999999}, {1, 2, 3, 4}, 1000000,
       "invalid csr indices: duplicate column 999999 in row 1"},
      {"unsorted distinct columns and empty rows", {0, 0, 3, 3}, {2, 0, 1}, {1, 2, 3}, 3, "<ok>"},
      {"no entries at all", {0, 0}, {}, {}, 3, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DMatrix::from_csr(c.indptr, c.indices, c.values, c.n_cols);
    EXPECT_EQ(error_text(m), c.expected);
    if (m) {
      EXPECT_EQ(m->n_rows(), c.indptr.size() - 1);
      EXPECT_EQ(m->n_cols(), c.n_cols);
      EXPECT_TRUE(std::isnan(m->missing()));
      ASSERT_NE(m->csr(), nullptr);
    }
  }
}

TEST(DMatrixCsr, TakesTheVectorsOverWithoutCopying) {
  std::vector<std::uint64_t> indptr = {0, 2, 3};
  std::vector<std::uint32_t> indices = {1, 0, 2};
  std::vector<float> values = {1, 2, 3};
  const auto* pi = indptr.data();
  const auto* pc = indices.data();
  const auto* pv = values.data();
  auto m = DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->csr()->indptr().data(), pi);
  EXPECT_EQ(m->csr()->indices().data(), pc);
  EXPECT_EQ(m->csr()->values().data(), pv);
}

TEST(DMatrixCsr, JobConvertsBindingArraysInOrder) {
  const std::vector<float> vals = {1, 2, 3};
  struct Case {
    const char* name;
    std::vector<std::int64_t> indptr;
    std::vector<std::int64_t> indices;
    const char* expected;
  };
  // Offsets are converted before columns, and columns by position: with -2 ahead of 2^32 the
  // negative entry is reported, with 2^32 ahead of -2 the one that does not fit. 2^32 - 1 still
  // fits, so it gets as far as the range check of from_csr.
  const Case cases[] = {
      {"negative offset", {0, -1, 3}, {-5, 1, 2}, "invalid csr indptr: negative entry -1"},
      {"negative column", {0, 3}, {0, -2, 4294967296LL}, "invalid csr indices: negative entry -2"},
      {"column beyond 32 bits", {0, 3}, {0, 4294967296LL, -2},
       "invalid csr indices: column 4294967296 does not fit in 32 bits"},
      {"largest 32-bit column reaches from_csr", {0, 3}, {0, 4294967295LL, 1},
       "feature index 4294967295 out of bounds (num_features = 3)"},
      {"empty offsets fail in from_csr", {}, {0, 1, 2},
       "empty dataset: from_csr: empty indptr"},
      {"valid", {0, 1, 3}, {2, 0, 1}, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(csr_dmatrix_job(c.indptr, c.indices, vals, 3, {})), c.expected);
  }
  // The bundle is applied after construction and its errors come through.
  const std::vector<std::int64_t> indptr = {0, 1, 3};
  const std::vector<std::int64_t> indices = {2, 0, 1};
  const std::vector<float> labels = {1, 0};
  DMatrixInfo info;
  info.labels = LabelsInfo{labels, 1};
  auto m = csr_dmatrix_job(indptr, indices, vals, 3, info);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(std::vector<float>(m->labels()->begin(), m->labels()->end()), labels);
  // One label for two rows: the matrix itself is valid, so the error can only come from applying
  // the bundle.
  info.labels = LabelsInfo{std::span(labels).first(1), 1};
  EXPECT_EQ(error_text(csr_dmatrix_job(indptr, indices, vals, 3, info)),
            "dimension mismatch: labels (expected 2, got 1)");
}

TEST(DMatrixStorage, ClonesShareStorageAndCopyOnlyOnWrite) {
  const std::vector<float> data = {1, 2, 3, 4};
  auto made = DMatrix::from_dense(data, 2, 2, kNaN);
  ASSERT_TRUE(made);
  DMatrix a = std::move(*made);
  const float* before = a.dense_values().data();
  {
    // Sole holder: written in place.
    auto v = a.values_mut();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data(), before);
    (*v)[0] = 10;
  }
  DMatrix b = a.clone();
  EXPECT_EQ(b.dense_values().data(), before);
  EXPECT_EQ(a.dense()->data.use_count(), 2);
  // Metadata attached to the copy does not touch the original, and the
  // feature values stay shared.
  const std::vector<float> w = {1, 2};
  DMatrixInfo info;
  info.weights = std::span<const float>(w);
  auto c = DMatrix::with_info(b.clone(), info);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dense_values().data(), before);
  EXPECT_FALSE(b.weights());
  // Writing through the shared copy first makes it its own buffer.
  auto vb = b.values_mut();
  ASSERT_TRUE(vb);
  // `a` and `c` still hold the old block at this point, so writing in place would change them;
  // values_mut copies for `b` alone.
  EXPECT_NE(vb->data(), before);
  (*vb)[1] = 20;
  // The 10 was written while `a` was the sole holder, before the clone, so the clones have it too;
  // the 20 reaches `b` only.
  EXPECT_EQ(a.dense_values()[0], 10.0f);
  EXPECT_EQ(a.dense_values()[1], 2.0f);
  EXPECT_EQ(b.dense_values()[0], 10.0f);
  EXPECT_EQ(b.dense_values()[1], 20.0f);
  EXPECT_EQ(c->dense_values()[1], 2.0f);

  auto s = DMatrix::from_csr({0, 1}, {0}, {1}, 1);
  ASSERT_TRUE(s);
  DMatrix t = s->clone();
  EXPECT_EQ(t.csr()->values().data(), s->csr()->values().data());
  // `t` shares its storage just as `b` did, but CSR storage has no dense block to hand out, so
  // values_mut fails instead of copying.
  EXPECT_FALSE(t.values_mut());
}

TEST(DMatrixStorage, SizesBeyondMemoryThrowBadAlloc) {
  // Column counts of a CSR matrix are only bounded below by its columns; a
  // count that cannot be allocated is an allocation failure, not a crash.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations instead of throwing";
#endif
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // The exception type matters: a std::vector asked for more than max_size throws
  // std::length_error, which is not a std::bad_alloc and would fail here.
  EXPECT_THROW(DMatrix::from_csr({0, 0}, {}, {}, max), std::bad_alloc);
  EXPECT_THROW(DMatrix::from_csr({0, 0}, {}, {}, std::size_t{1} << 62), std::bad_alloc);
  // Two rows of 2^63 columns: the cell count 2^64 wraps to 0 in 64 bits, so an unchecked product
  // would ask for an empty block instead of throwing.
  const std::vector<float> one = {1};
  EXPECT_THROW(DMatrix::gather_dense_rows(std::vector<std::uint64_t>{0, 0}, one, max / 2 + 1),
               std::bad_alloc);
}

}  // namespace
}  // namespace tarnvelde::data

#pragma once
// Bin scans: for one node and one numeric feature, the best threshold over
// the feature's histogram bins, with the missing values tried on both sides.
//
// `scan_bins_blocked` evaluates every candidate exactly, in blocks of 64
// bins, with evaluate_split's formula written inline. `scan_bins_vectorised`
// handles the common unconstrained case: it screens every candidate with a
// cheap f32 closed form, bounds the screening error, and confirms with
// evaluate_split only the candidates that come close enough to the maximum;
// when the error cannot be bounded it gives up (status -1) and the blocked
// kernel runs instead. Whenever it does not give up, both kernels return the
// same candidate bit for bit.
//
// Candidates: forward k = 0 .. n-1 (bins 0..k left, missing right), then
// backward j = 0 .. n-1 (the last j+1 bins right, missing left; j = n-1 is
// the missing-only rule). Backward candidates count only when the matrix has
// missing values and the bins' total differs from the node's sums. A
// candidate becomes the best when its gain is finite and strictly greater.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "data/quantile.hpp"
#include "tree/builder/split.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::builder {

using hist::HistogramBin;

// One feature's scan result.
struct SplitCandidate {
  // -1 not evaluated (also the vectorised kernel's "gave up"), 0 no valid
  // split, 1 found (every field set), 2 a NaN gain was met (rescan exactly).
  std::int32_t status = -1;
  float gain = 0.0f;
  double left_grad = 0.0;
  double left_hess = 0.0;
  double right_grad = 0.0;
  double right_hess = 0.0;
  std::uint8_t default_left = 0;
  NumericRule rule;  // BinThreshold (position = last bin going left) or MissingOnly

  ChildSums sums() const noexcept { return {left_grad, left_hess, right_grad, right_hess}; }
  friend bool operator==(const SplitCandidate&, const SplitCandidate&) = default;
};

// The input of a one-feature scan.
struct FeatureScan {
  std::span<const HistogramBin> bins;  // the feature's slice of the node histogram
  std::uint64_t first_bin = 0;         // global index of bins[0]
  EvaluationContext context;           // with the feature's monotone direction
  double node_grad = 0.0;
  double node_hess = 0.0;
  bool no_missing = false;  // the training matrix holds no missing value
};

// The prefix pass handed to the vectorised kernel.
struct PrefixTotals {
  double grad = 0.0;  // total over the feature's bins
  double hess = 0.0;
  bool all_hess_nonneg = true;  // every bin's H >= 0 (NaN fails)
};

inline constexpr std::size_t kScanLaneEntries = 512;
inline constexpr std::size_t kVectorisedMaxBins = 256;
inline constexpr std::size_t kScanBlock = 64;

struct ScanLane {
  std::array<HistogramBin, kScanLaneEntries> prefix;  // prefix sums at 0..n-1, suffix sums at n..2n-1
  std::array<float, kScanLaneEntries> gains;          // screening gains, same positions
};

// One worker's scratch: two lanes, so that two features scan side by side.
struct ScanScratch {
  ScanLane lanes[2];
};

// The calling thread's ScanScratch, taken exclusively for one scan; when the
// thread's own is already taken, a fresh one made for this lease.
class ScanScratchLease {
 public:
  ScanScratchLease();
  ~ScanScratchLease();
  ScanScratchLease(const ScanScratchLease&) = delete;
  ScanScratchLease& operator=(const ScanScratchLease&) = delete;
  ScanScratch& operator*() const noexcept { return *scratch_; }
  ScanScratch* operator->() const noexcept { return scratch_; }
  bool is_fresh() const noexcept { return fresh_ != nullptr; }

 private:
  ScanScratch* scratch_ = nullptr;
  std::unique_ptr<ScanScratch> fresh_;
};

// What the scans of one node read besides the feature list.
struct NodeScanInputs {
  const data::QuantileCuts* cuts = nullptr;
  std::span<const HistogramBin> histogram;  // one bin per global bin
  double node_grad = 0.0;
  double node_hess = 0.0;
  bool no_missing = false;
  std::span<const std::int8_t> monotone;  // a feature beyond the end has direction 0
  SplitParams params;
  float parent_gain = 0.0f;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();

  // The FeatureScan of feature f.
  FeatureScan feature_scan(std::uint32_t feature) const;
};

// Whether a feature may use the vectorised kernel: at most 256 bins, no
// monotone direction, infinite bounds, alpha = max_delta_step = 0,
// lambda + min_child_weight >= 0.001 and a finite parent_gain.
bool qualifies_for_vectorised(const FeatureScan& scan) noexcept;

// prefix[k] for k = 0 .. n-1 into the lane, the totals and all_hess_nonneg.
PrefixTotals prefix_pass(std::span<const HistogramBin> bins, ScanLane& lane) noexcept;

SplitCandidate scan_bins_blocked(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                                 double node_grad, double node_hess, bool no_missing,
                                 const EvaluationContext& context) noexcept;

// The lane's prefix buffer must hold the prefix pass of `bins`.
SplitCandidate scan_bins_vectorised(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                                    double node_grad, double node_hess, bool no_missing,
                                    const EvaluationContext& context, ScanLane& lane,
                                    const PrefixTotals& totals);

// Vectorised when the feature qualifies and the kernel does not give up,
// else blocked.
SplitCandidate scan_single_feature(const FeatureScan& scan, ScanLane& lane);

// Scans the listed features (categorical ones and those with fewer than 2
// bins are skipped and keep status -1) two at a time; the result of
// features[i] goes to slots[i]. A vectorised feature whose exact gains the
// screening bound puts strictly below a gain confirmed for an earlier listed
// feature is not confirmed: its slot holds status 0, since it can neither
// beat nor tie the best split the slots offer.
void scan_feature_pairs(std::span<const std::uint32_t> features, const NodeScanInputs& node,
                        ScanScratch& scratch, std::span<SplitCandidate> slots);

// The pieces of the vectorised kernel, exposed so that the portable and the
// AVX2 variants can be checked against each other.
namespace detail {

// What the screening of one feature reads besides the sums.
struct ScreenInputs {
  double node_grad = 0.0;
  double node_hess = 0.0;
  double reg_lambda = 0.0;
  double min_child_weight = 0.0;
  float parent_gain = 0.0f;
};

// The largest screening gain and whether any gain was +inf or NaN.
struct Screening {
  float max = -std::numeric_limits<float>::infinity();
  bool non_finite = false;
};

// Screening gains of `count` sums x (one child x, the other node - x) into
// gains[0 .. count-1]: (g/d)*g per child in f32 with g = f32(G) and
// d = f32(H + lambda); -inf where a child's H is not > 0 or below
// min_child_weight.
Screening screen_generic(const HistogramBin* sums, float* gains, std::size_t count,
                         const ScreenInputs& in) noexcept;

// Bit c set when chunk c (gains 16c .. 16c+15, cut at count) holds a gain
// >= thr32; entries[c] gets bit j set for each such gain 16c + j of the
// chunk (entries holds one element per chunk). count <= 512.
std::uint32_t hot_chunks_generic(const float* gains, std::size_t count, float thr32,
                                 std::uint16_t* entries) noexcept;

#if defined(__x86_64__)
// Same contracts, eight candidates at a time; only call when avx2_available().
Screening screen_avx2(const HistogramBin* sums, float* gains, std::size_t count,
                      const ScreenInputs& in) noexcept;
std::uint32_t hot_chunks_avx2(const float* gains, std::size_t count, float thr32,
                              std::uint16_t* entries) noexcept;
// The same screening with AVX-512 (F and VL); only call when avx512_available().
Screening screen_avx512(const HistogramBin* sums, float* gains, std::size_t count,
                        const ScreenInputs& in) noexcept;
#endif

// Whether the processor runs the AVX2 kernels, and the AVX-512 screening
// (which implies AVX2).
bool avx2_available() noexcept;
bool avx512_available() noexcept;

// The largest f32 not above x (NaN and -inf pass through).
float f32_at_or_below(double x) noexcept;

// scan_bins_vectorised on the portable kernels, on the AVX2 kernels (only
// when avx2_available()) and with the AVX-512 screening (only when
// avx512_available()); scan_bins_vectorised picks the widest.
SplitCandidate scan_bins_vectorised_generic(std::span<const HistogramBin> bins,
                                            std::uint64_t first_bin, double node_grad,
                                            double node_hess, bool no_missing,
                                            const EvaluationContext& context, ScanLane& lane,
                                            const PrefixTotals& totals);
SplitCandidate scan_bins_vectorised_avx2(std::span<const HistogramBin> bins,
                                         std::uint64_t first_bin, double node_grad,
                                         double node_hess, bool no_missing,
                                         const EvaluationContext& context, ScanLane& lane,
                                         const PrefixTotals& totals);
SplitCandidate scan_bins_vectorised_avx512(std::span<const HistogramBin> bins,
                                           std::uint64_t first_bin, double node_grad,
                                           double node_hess, bool no_missing,
                                           const EvaluationContext& context, ScanLane& lane,
                                           const PrefixTotals& totals);

// The vectorised kernel over one qualifying feature (b null) or a pair of
// the same node, passes included, on each variant's kernels: out[0] for a,
// out[1] for b, -1 where the kernel gave up. scan_single_feature and
// scan_feature_pairs run the widest and fall back to the blocked kernel.
void scan_pair_generic(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                       SplitCandidate* out);
void scan_pair_avx2(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                    SplitCandidate* out);
void scan_pair_avx512(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                      SplitCandidate* out);

}  // namespace detail

}  // namespace tarnvelde::tree::builder

/*
 * Counts a scan's candidates and those above the gain to beat, in groups of four where the
 * processor allows and one by one for the rest: of 10 positions the kernel takes 8 and the scalar
 * loop the last 2.
 */
#include "tree/builder/online/candidate_count.hpp"

#include "simd/mod.hpp"

namespace tarnvelde::tree::builder::online {

void count_candidates_scalar(const CandidateCountInputs& in, std::size_t first, const Regularization& reg,
                             CandidateCount& out) noexcept {
  for (std::size_t j = first; j < in.positions; ++j) {
    const double sg = in.sums[2 * j];
    const double sh = in.sums[2 * j + 1];
    const double og = in.g - sg;
    const double oh = in.h - sh;
    float gain;
    // The scanned side's sums go in as the right child on a reverse scan, else as the left.
    const bool ok = in.scanned_right ? candidate_gain(reg, og, oh, sg, sh, in.parent, gain)
                                     : candidate_gain(reg, sg, sh, og, oh, in.parent, gain);
    if (!ok) continue;
    ++out.candidates;
    out.greater += gain > in.beat ? 1 : 0;
  }
}

void count_candidates(const CandidateCountInputs& in, const Regularization& reg, CandidateCount& out) noexcept {
  std::size_t first = 0;
#if defined(__x86_64__)
  if (in.positions >= 4 && simd::cpu_has_avx2_fma()) first = count_candidates_avx2(in, reg, out);
#endif
  count_candidates_scalar(in, first, reg, out);
}

}  // namespace tarnvelde::tree::builder::online

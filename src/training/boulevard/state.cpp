/*
 * Keeps the running sums of an averaging ensemble and derives from them the offsets the next trees
 * are fitted against. A round takes its generator and offsets from the current round count; the
 * caller then adds the new outputs to the chain sums and raises the count. Single-chain offsets
 * use the whole sum or, with dropout, a random subset of stored rounds, while the multi-chain form
 * sums the other chains. Row passes run in parallel chunks that write disjoint slices.
 */
#include "training/boulevard/state.hpp"

#include <algorithm>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::training::boulevard {

BoulevardState BoulevardState::create(std::optional<double> truncation, double dropout, double learning_rate,
                                      std::uint64_t chains, std::uint64_t seed, std::uint64_t stream,
                                      std::uint64_t rows) {
  BoulevardState s;
  s.truncation = truncation;
  s.dropout = dropout;
  s.learning_rate = learning_rate;
  s.chains = chains;
  s.seed = seed;
  s.stream = stream;
  s.rows = rows;
  s.chain_sums.reserve(static_cast<std::size_t>(chains));
  for (std::uint64_t j = 0; j < chains; ++j)
    s.chain_sums.push_back(data::detail::alloc_vector<double>(static_cast<std::size_t>(rows), 0.0));
  return s;
}

rng::Rng BoulevardState::round_rng() const noexcept {
  // Depends only on the round count, seed and stream, so calling it twice before the count rises
  // replays the same draws. The product wraps modulo 2^64, and round 0 reduces to seed ^ stream.
  return rng::Rng::seed_from_u64((rounds * 0x9E3779B9ull) ^ seed ^ stream);
}

std::vector<double> apply_boulevard_dropout(const BoulevardState& state, rng::Rng& rng) {
  const std::size_t n = static_cast<std::size_t>(state.rows);
  std::vector<double> out = data::detail::alloc_vector<double>(n, 0.0);
  const std::uint64_t m = state.rounds;
  // Nothing to average yet; returning here also avoids the division by zero below.
  if (m == 0) return out;
  TARNVELDE_ASSERT(!state.chain_sums.empty(), "a Boulevard state without chain sums");
  const std::span<const double> s0 = state.chain_sums[0];
  // With learning rate 0.5 and m = 4 the scale is 0.125, so a row sum of 8 gives offset 1.0, or
  // 0.75 under a truncation of 0.75.
  const double scale = state.learning_rate / static_cast<double>(m);
  if (state.dropout == 0.0) {
    pool::for_each_chunk(0, n, kOffsetChunkRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out[i] = clamp_offset(s0[i] * scale, state.truncation);
    });
    return out;
  }
  // Every draw first, in round order.
  std::vector<std::uint8_t> kept(static_cast<std::size_t>(m));
  std::uint64_t n_kept = 0;
  for (std::uint64_t r = 0; r < m; ++r) {
    kept[r] = rng.next_f64() >= state.dropout;
    n_kept += kept[r];
  }
  // Picks the cheaper sum: of 5 rounds with 4 kept, the one dropped vector is subtracted from the
  // chain sum; of 4 with 2 kept, the kept pair is added.
  const bool sum_dropped = m - n_kept < n_kept;
  const std::size_t usable = std::min<std::size_t>(static_cast<std::size_t>(m), state.stored_rounds.size());
  std::vector<const std::vector<float>*> selected;
  for (std::size_t r = 0; r < usable; ++r) {
    // True for dropped rounds when `sum_dropped` is set, and for kept rounds otherwise.
    if (static_cast<bool>(kept[r]) != sum_dropped) selected.push_back(&state.stored_rounds[r]);
  }
  clamp_boulevard_rows(out, selected, sum_dropped, s0, state.truncation, scale);
  return out;
}

void clamp_boulevard_rows(std::span<double> out, std::span<const std::vector<float>* const> selected,
                          bool selected_dropped, std::span<const double> s0,
                          const std::optional<double>& truncation, double scale) {
  for (const std::vector<float>* v : selected) TARNVELDE_ASSERT(v->size() >= out.size(), "a short stored round");
  TARNVELDE_ASSERT(!selected_dropped || s0.size() >= out.size(), "chain sums shorter than the rows");
  // Each chunk sums its rows vector by vector in its own slice of `out`
  // (every row still adds the vectors in selection order), so each stored
  // vector is read as one contiguous run.
  pool::for_each_chunk(0, out.size(), kOffsetChunkRows, [&](std::size_t lo, std::size_t hi) {
    double* h = out.data();
    // Negative zero is the exact identity of addition, so a first term of -0.0 keeps its sign.
    // With nothing selected, subtracting it leaves the chain sum unchanged.
    for (std::size_t i = lo; i < hi; ++i) h[i] = -0.0;
    for (const std::vector<float>* v : selected) {
      const float* x = v->data();
      for (std::size_t i = lo; i < hi; ++i) h[i] += static_cast<double>(x[i]);
    }
    for (std::size_t i = lo; i < hi; ++i) {
      const double sum = selected_dropped ? s0[i] - h[i] : h[i];
      h[i] = clamp_offset(sum * scale, truncation);
    }
  });
}

void update_boulevard_rows(std::span<double> out, std::span<const std::vector<double>> chain_sums,
                           std::size_t own, const std::optional<double>& truncation, double scale) {
  for (const std::vector<double>& s : chain_sums) TARNVELDE_ASSERT(s.size() >= out.size(), "short chain sums");
  pool::for_each_chunk(0, out.size(), kOffsetChunkRows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double h = 0.0;
      for (std::size_t k = 0; k < chain_sums.size(); ++k) {
        // A chain is never fitted against its own trees: with three chains and `own` 1, row i gets
        // S_0[i] + S_2[i]. A lone chain gets 0.
        if (k != own) h += chain_sums[k][i];
      }
      out[i] = clamp_offset(h * scale, truncation);
    }
  });
}

}  // namespace tarnvelde::training::boulevard

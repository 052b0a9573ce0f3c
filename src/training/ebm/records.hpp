#pragma once
// The records every stage of EBM training shares: the tree list entry that
// remembers its round and term, the round evaluator through which a stage
// reports a finished round, and the per-bag early-stopping rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "metric/metric.hpp"
#include "training/context.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::ebm {

// A term of a stage: its id (its index in the record's term list) and its
// ascending features.
struct StageTerm {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> features;
};

// One tree of an EBM under training.
struct TermTree {
  tree::RegTree tree;
  std::uint64_t round = 0;  // the run's round counter when the tree grew
  std::uint32_t term = 0;
};

// How a stage reports a finished round. The counter runs over the whole run;
// a reported stop is sticky.
struct RoundEvaluator {
  std::span<const EvalSet> eval_sets;
  // Scores round `round` from the evaluation margins; returns stop.
  std::function<bool(std::uint64_t round, std::span<const std::vector<float>> margins)> callback;
  std::vector<std::vector<float>> eval_margins;  // one per evaluation set
  std::uint64_t counter = 0;
  bool stopped = false;

  // Runs the callback at the counter, ORs its result into `stopped` and
  // advances the counter; returns `stopped`.
  bool report() {
    const bool stop = callback ? callback(counter, eval_margins) : false;
    stopped = stopped || stop;
    ++counter;
    return stopped;
  }
};

// Per-bag early stopping of the classic stages: the run's last metric and
// its orientation (+1 lower is better, -1 higher is better).
struct EbmEarlyStop {
  std::shared_ptr<const metric::Metric> metric;
  double sign = 1.0;
};

}  // namespace tarnvelde::training::ebm

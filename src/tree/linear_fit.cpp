#include "tree/linear_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/walk.hpp"

namespace tarnvelde::tree {

namespace {

// 2^-52: the relative size below which a pivot counts as zero.
constexpr double kPivotEpsilon = 2.220446049250313e-16;

// Accumulates the normal equations of one leaf over `rows` in list order:
// `tri` is the packed upper triangle of the n x n matrix (row-major, entry
// (j, k) for k >= j), `b` the n sums of g * x. `read(row, x)` fills the a
// feature values of a row into x[0 .. a) and tells whether the row takes
// part; x[a] stays 1 for the intercept. Returns the number of rows kept.
template <class Read>
std::size_t accumulate_normal_equations(std::span<const std::uint32_t> rows, std::size_t n_rows,
                       std::span<const objective::GradientPair> gradients, std::size_t n,
                       std::span<double> x, std::span<double> tri, std::span<double> b,
                       Read&& read) {
  std::size_t kept = 0;
  for (const std::uint32_t row : rows) {
    if (row >= n_rows) continue;
    if (!read(row, x.data())) continue;
    error::check_index(row, gradients.size());
    const double g = static_cast<double>(gradients[row].grad);
    const double h = static_cast<double>(gradients[row].hess);
    double* t = tri.data();
    for (std::size_t j = 0; j < n; ++j) {
      const double xj = x[j];
      b[j] += g * xj;
      const double xh = xj * h;
      for (std::size_t k = j; k < n; ++k) *t++ += x[k] * xh;
    }
    ++kept;
  }
  return kept;
}

// Solves m y = rhs (m n x n row-major, both overwritten) by Gaussian
// elimination with full pivoting; y lands in feature order in `out`.
// False when the matrix is singular.
bool solve_full_pivot(std::size_t n, std::span<double> m, std::span<double> rhs,
                      std::span<double> out) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  const double dn = static_cast<double>(n);
  double m0 = 0.0;
  for (std::size_t J = 0; J < n; ++J) {
    // The first entry of strictly largest magnitude, row by row; a NaN
    // never compares greater, so it is never chosen.
    double best = -1.0;
    std::size_t pr = J;
    std::size_t pc = J;
    for (std::size_t r = J; r < n; ++r) {
      const double* row = m.data() + r * n;
      for (std::size_t c = J; c < n; ++c) {
        const double v = std::fabs(row[c]);
        if (v > best) {
          best = v;
          pr = r;
          pc = c;
        }
      }
    }
    if (J == 0) m0 = best;
    if (best <= m0 * kPivotEpsilon * dn) return false;
    if (pr != J) {
      std::swap_ranges(m.data() + pr * n, m.data() + (pr + 1) * n, m.data() + J * n);
      std::swap(rhs[pr], rhs[J]);
    }
    if (pc != J) {
      for (std::size_t r = 0; r < n; ++r) std::swap(m[r * n + pc], m[r * n + J]);
      std::swap(perm[pc], perm[J]);
    }
    const double* pivot_row = m.data() + J * n;
    const double pivot = pivot_row[J];
    for (std::size_t l = J + 1; l < n; ++l) {
      double* row = m.data() + l * n;
      const double f = row[J] / pivot;
      if (f == 0.0) continue;
      for (std::size_t k = J; k < n; ++k) row[k] -= pivot_row[k] * f;
      rhs[l] -= f * rhs[J];
    }
  }
  // Back substitution, last unknown first; y overwrites rhs.
  for (std::size_t i = n; i-- > 0;) {
    const double* row = m.data() + i * n;
    double s = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) s += row[k] * rhs[k];
    rhs[i] = (rhs[i] - s) / row[i];
  }
  for (std::size_t i = 0; i < n; ++i) out[perm[i]] = rhs[i];
  return true;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> leaf_path_features(
    std::span<const Node> nodes, std::span<const std::uint8_t> feature_types) {
  std::vector<std::vector<std::uint32_t>> out(nodes.size());
  if (nodes.empty()) return out;
  struct Frame {
    std::size_t node;
    std::vector<std::uint32_t> path;
  };
  // Depth-first with an explicit stack: trees may be arbitrarily deep.
  std::vector<Frame> stack;
  stack.push_back(Frame{0, {}});
  std::size_t entered = 0;
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    // Each node of a tree is entered once; more entries mean a cycle.
    TARNVELDE_ASSERT(++entered <= nodes.size(), "tree nodes do not form a tree");
    const Node& nd = nodes[f.node];
    if (nd.is_leaf()) {
      out[f.node] = std::move(f.path);
      continue;
    }
    const auto left = static_cast<std::size_t>(static_cast<std::uint32_t>(nd.left));
    const auto right = static_cast<std::size_t>(static_cast<std::uint32_t>(nd.right));
    error::check_index(left, nodes.size());
    error::check_index(right, nodes.size());
    const std::uint32_t feature = nd.split_feature;
    const bool numeric =
        !nd.is_categorical && (feature >= feature_types.size() || feature_types[feature] == 0);
    if (numeric) {
      const auto at = std::lower_bound(f.path.begin(), f.path.end(), feature);
      if (at == f.path.end() || *at != feature) f.path.insert(at, feature);
    }
    stack.push_back(Frame{right, f.path});
    stack.push_back(Frame{left, std::move(f.path)});
  }
  return out;
}

std::optional<LinearLeafFit> fit_leaf_linear_model(
    std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
    const data::DMatrix& matrix, std::span<const objective::GradientPair> gradients,
    double ridge) {
  const std::size_t a = features.size();
  const std::size_t n = a + 1;
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  // A feature outside the columns makes every row skip: nothing is kept.
  for (const std::uint32_t f : features)
    if (f >= n_cols) return std::nullopt;

  std::vector<double> x(n, 1.0);
  std::vector<double> tri(n * (n + 1) / 2, 0.0);
  std::vector<double> b(n, 0.0);
  const data::MissingRule rule = matrix.missing_rule();
  std::size_t kept = 0;
  if (const data::DenseStorage* d = matrix.dense()) {
    const float* values = d->data.get();
    auto read_dense = [&](std::uint32_t row, double* xs) {
      const float* r = values + static_cast<std::size_t>(row) * n_cols;
      for (std::size_t j = 0; j < a; ++j) {
        const float v = r[features[j]];
        if (rule.is_missing(v)) return false;
        xs[j] = static_cast<double>(v);
      }
      return true;
    };
    kept = accumulate_normal_equations(rows, n_rows, gradients, n, x, tri, b, read_dense);
  } else {
    const data::CsrStorage& s = *matrix.csr();
    auto read_csr = [&](std::uint32_t row, double* xs) {
      const std::span<const std::uint32_t> cols = s.row_indices(row);
      const std::span<const float> vals = s.row_values(row);
      for (std::size_t j = 0; j < a; ++j) {
        const auto it = std::find(cols.begin(), cols.end(), features[j]);
        if (it == cols.end()) return false;
        const float v = vals[static_cast<std::size_t>(it - cols.begin())];
        if (rule.is_missing(v)) return false;
        xs[j] = static_cast<double>(v);
      }
      return true;
    };
    kept = accumulate_normal_equations(rows, n_rows, gradients, n, x, tri, b, read_csr);
  }
  if (kept <= a) return std::nullopt;

  // The full symmetric matrix, ridge on the coefficients' diagonal only.
  std::vector<double> m(n * n);
  std::size_t t = 0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = j; k < n; ++k) {
      m[j * n + k] = tri[t];
      m[k * n + j] = tri[t];
      ++t;
    }
  for (std::size_t j = 0; j < a; ++j) m[j * n + j] += ridge;
  for (double& v : b) v = -v;

  std::vector<double> solution(n);
  if (!solve_full_pivot(n, m, b, solution)) return std::nullopt;
  for (const double v : solution)
    if (!std::isfinite(v)) return std::nullopt;

  LinearLeafFit fit;
  fit.intercept = solution[a];
  for (std::size_t j = 0; j < a; ++j)
    if (std::fabs(solution[j]) > kLinearCoefficientFloor)
      fit.terms.push_back(LinearTerm{features[j], solution[j]});
  return fit;
}

LinearLeafFit linear_model_of_node(const LinearFitInputs& inputs, std::size_t node) {
  error::check_index(node, inputs.tree.nodes.size());
  const Node& nd = inputs.tree.nodes[node];
  if (!nd.is_leaf()) return LinearLeafFit{};
  error::check_index(node, inputs.path_features.size());
  error::check_index(node, inputs.node_rows.size());
  std::optional<LinearLeafFit> fit =
      fit_leaf_linear_model(inputs.path_features[node], inputs.node_rows[node], inputs.matrix,
                            inputs.gradients, inputs.ridge);
  if (fit) return std::move(*fit);
  return LinearLeafFit{static_cast<double>(nd.leaf_value), {}};
}

void fit_linear_leaves(RegTree& tree, std::span<const LeafRowsView> leaf_rows,
                       std::span<const std::uint32_t> sampled_rows, const data::DMatrix& matrix,
                       std::span<const objective::GradientPair> gradients, double linear_lambda) {
  const std::size_t n_nodes = tree.nodes.size();
  if (n_nodes <= 1) return;

  // Rows per node.
  std::vector<std::span<const std::uint32_t>> node_rows(n_nodes);
  std::vector<std::uint32_t> walked;  // backing store of the walked rows, grouped by leaf
  if (!leaf_rows.empty()) {
    std::vector<bool> seen(n_nodes, false);
    for (const LeafRowsView& e : leaf_rows) {
      if (e.node_id >= n_nodes) [[unlikely]]
        error::index_out_of_bounds(static_cast<std::size_t>(e.node_id), n_nodes);
      const auto id = static_cast<std::size_t>(e.node_id);
      TARNVELDE_ASSERT(!seen[id], "a node has two lists of leaf rows");
      seen[id] = true;
      node_rows[id] = e.rows;
    }
  } else {
    const std::vector<std::uint32_t> leaves =
        collect_leaf_indices_for_linear_fit(tree, matrix, sampled_rows);
    // Counting sort by leaf, stable in sampled order.
    std::vector<std::size_t> start(n_nodes + 1, 0);
    for (const std::uint32_t leaf : leaves) {
      error::check_index(leaf, n_nodes);
      ++start[static_cast<std::size_t>(leaf) + 1];
    }
    for (std::size_t k = 0; k < n_nodes; ++k) start[k + 1] += start[k];
    walked.resize(leaves.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < leaves.size(); ++i) walked[fill[leaves[i]]++] = sampled_rows[i];
    for (std::size_t k = 0; k < n_nodes; ++k)
      node_rows[k] =
          std::span<const std::uint32_t>(walked).subspan(start[k], start[k + 1] - start[k]);
  }

  const std::vector<std::vector<std::uint32_t>> paths =
      leaf_path_features(tree.nodes, matrix.feature_types());

  const LinearFitInputs inputs{tree, paths, node_rows, matrix, gradients, linear_lambda};
  std::vector<LinearLeafFit> fits(n_nodes);
  pool::for_each_index(0, n_nodes,
                       [&](std::size_t k) { fits[k] = linear_model_of_node(inputs, k); });

  LinearLeaves ll;
  std::size_t n_terms = 0;
  for (const LinearLeafFit& f : fits) n_terms += f.terms.size();
  TARNVELDE_ASSERT(n_terms <= std::numeric_limits<std::uint32_t>::max(),
                   "linear leaf term count exceeds the u32 range");
  ll.offsets.reserve(n_nodes + 1);
  ll.intercepts.reserve(n_nodes);
  ll.features.reserve(n_terms);
  ll.coeffs.reserve(n_terms);
  ll.offsets.push_back(0);
  for (const LinearLeafFit& f : fits) {
    ll.intercepts.push_back(f.intercept);
    for (const LinearTerm& term : f.terms) {
      ll.features.push_back(term.feature);
      ll.coeffs.push_back(term.coefficient);
    }
    ll.offsets.push_back(static_cast<std::uint32_t>(ll.features.size()));
  }
  tree.linear = std::move(ll);
}

float tree_output_scale(double eta, std::uint64_t num_parallel_tree) noexcept {
  return static_cast<float>(eta) / static_cast<float>(num_parallel_tree);
}

void scale_tree_output(RegTree& tree, double eta, std::uint64_t num_parallel_tree) {
  TARNVELDE_ASSERT(num_parallel_tree >= 1, "num_parallel_tree must be at least 1");
  // scale_leaves multiplies leaf values and leaf vectors in f32 and the
  // linear models by the factor widened to f64, leaving split nodes alone.
  tree.scale_leaves(tree_output_scale(eta, num_parallel_tree));
}

}  // namespace tarnvelde::tree

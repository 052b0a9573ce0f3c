#pragma once
// The leaf kernel of a tree ensemble over its training rows: K(i, j) is the
// sum, over the trees in which rows i and j reach the same leaf l, of l's
// weight 1 / ((n(l) + c) x T). Every leaf of every tree is numbered; the
// training rows of each leaf are kept as an ascending run, so a kernel row
// costs the total size of the row's T leaves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::inference {

// A source of kernel rows over the N training rows: adds row i into `out`
// (N entries). The solvers see the kernel only through it.
class KernelRows {
 public:
  virtual ~KernelRows() = default;
  virtual std::size_t n_rows() const noexcept = 0;
  virtual void add_row(std::size_t i, std::span<double> out) const = 0;
};

class LeafKernel final : public KernelRows {
 public:
  // `node_ids` is n_rows x trees.size(), row-major: the node each training
  // row reaches in each tree. Fails with InvalidData for "train" when a leaf
  // was grown on more rows than reach it.
  static Result<LeafKernel> build(std::span<const tree::RegTree> trees, std::span<const std::uint32_t> node_ids,
                                  std::size_t n_rows, double c);

  std::size_t n_rows() const noexcept override { return n_rows_; }
  std::size_t n_trees() const noexcept { return n_trees_; }
  void add_row(std::size_t i, std::span<double> out) const override;
  // The kernel row of a row that is not a training row, from the node it
  // reaches in each tree.
  void add_nodes(std::span<const std::uint32_t> nodes, std::span<double> out) const;

  std::span<const double> leaf_weights() const noexcept { return leaf_weight_; }

 private:
  void add_leaf(std::uint32_t leaf, std::span<double> out) const;

  std::vector<std::uint64_t> tree_offsets_;
  std::vector<std::uint32_t> node_leaf_;
  std::vector<double> leaf_weight_;
  std::vector<std::uint64_t> leaf_offsets_;
  std::vector<std::uint32_t> leaf_rows_;
  std::vector<std::uint32_t> row_leaves_;
  std::size_t n_rows_ = 0;
  std::size_t n_trees_ = 0;
};

}  // namespace tarnvelde::inference

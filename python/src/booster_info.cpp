// Booster.model_info and the getters ebm and boulevard: a model's structure
// as plain dictionaries. model_info gathers every number into native buffers
// with the lock released (no pool), then builds one array per key.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "booster_args.hpp"
#include "dicts.hpp"
#include "error/internal.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"

namespace tarnvelde::py {

namespace {

using model::BoostedModel;

// Held as an unsigned 64-bit value so that unsigned indices compare without a sign change:
// 2147483647 still fits, 2147483648 is refused.
constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The linear terms of one tree in packed form. Node i owns entries offsets[i] up to offsets[i + 1]
// of both features and coefficients, so offsets has one entry more than there are nodes. Three
// nodes with 0, 2 and 1 terms give offsets 0, 0, 2, 3.
struct LinearArrays {
  std::vector<double> intercept;
  std::vector<std::int64_t> offsets;
  std::vector<std::int32_t> features;
  std::vector<double> coefficients;
};

// One tree as parallel arrays, where index i means the same node in each of them. Only value may
// be wider: it holds value_width floats per node, row after row.
struct TreeArrays {
  std::vector<std::int32_t> left, right, feature;
  std::vector<float> threshold;
  std::vector<std::uint8_t> default_left, categorical;
  std::vector<std::vector<std::int32_t>> categories;
  std::vector<float> value;
  std::size_t value_width = 1;  // k for vector leaves (value is (n, k))
  std::vector<float> cover, gain;
  std::optional<LinearArrays> linear;
};

// Native results carried from the unlocked phase to the one that builds Python objects. When
// failure is set, the other members may be only partly filled and must not be used. It points at a
// string literal, so nobody frees it.
struct Gathered {
  std::vector<std::int32_t> tree_outputs;
  std::vector<float> tree_weights;
  std::vector<TreeArrays> trees;
  const char* failure = nullptr;  // what did not fit in int32
};

// The node arrays of one tree, or the name of the first value that does not
// fit in int32.
const char* model_info_int32(const tree::RegTree& t, TreeArrays& out) {
  const std::size_t n = t.nodes.size();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A leaf vector size of 0 or 1 means scalar leaves taken from leaf_value; from 2 on, values come
  // from leaf_vectors.
  const std::size_t k = t.size_leaf_vector >= 2 ? t.size_leaf_vector : 1;
  out.value_width = k;
  out.left.resize(n);
  out.right.resize(n);
  out.feature.resize(n);
  out.threshold.resize(n);
  out.default_left.resize(n);
  out.categorical.resize(n);
  out.categories.resize(n);
  // Filled with NaN first because the loop writes values for leaves only; split nodes keep NaN in
  // all k columns.
  out.value.assign(n * k, nan);
  out.cover.resize(n);
  out.gain.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& node = t.nodes[i];
    out.left[i] = node.left;
    out.right[i] = node.right;
    const bool leaf = node.is_leaf();
    if (leaf) {
      out.feature[i] = -1;
    } else {
      // Tested for split nodes only, so whatever a leaf holds in split_feature cannot fail the
      // call; leaves report -1 instead.
      if (node.split_feature > kInt32Max) return "a split feature";
      out.feature[i] = static_cast<std::int32_t>(node.split_feature);
    }
    // A threshold means something only for a numeric split, so leaves and categorical splits
    // report NaN.
    out.threshold[i] = leaf || node.is_categorical ? nan : node.split_cond;
    out.default_left[i] = node.default_left ? 1 : 0;
    out.categorical[i] = node.is_categorical ? 1 : 0;
    // Categories are the half-open run cat_begin..cat_end of the tree's shared list: 3 and 5 copy
    // entries 3 and 4. Other nodes keep an empty list, so categories still has one entry per node.
    if (node.is_categorical && node.cat_begin < node.cat_end && node.cat_end <= t.categories.size()) {
      auto& cats = out.categories[i];
      cats.reserve(node.cat_end - node.cat_begin);
      for (std::size_t c = node.cat_begin; c < node.cat_end; ++c) {
        if (t.categories[c] > kInt32Max) return "a split category";
        cats.push_back(static_cast<std::int32_t>(t.categories[c]));
      }
    }
    if (leaf) {
      if (k == 1) {
        out.value[i] = node.leaf_value;
      } else {
        // Checking the last index of the row covers the whole row: node 2 with k = 3 checks index
        // 8, and the loop reads 6 to 8.
        error::check_index(i * k + k - 1, t.leaf_vectors.size());
        for (std::size_t j = 0; j < k; ++j) out.value[i * k + j] = t.leaf_vectors[i * k + j];
      }
    }
    out.cover[i] = node.sum_hess;
    out.gain[i] = node.split_gain;
  }
  if (t.linear) {
    const tree::LinearLeaves& lin = *t.linear;
    LinearArrays la;
    la.intercept.resize(n);
    // Offsets are rebuilt from zero rather than copied, because only the terms of each node's run
    // are appended. Source offsets 4, 6, 9 come out as 0, 2, 5.
    la.offsets.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      error::check_index(i, lin.intercepts.size());
      error::check_index(i + 1, lin.offsets.size());
      la.intercept[i] = lin.intercepts[i];
      const std::uint32_t b = lin.offsets[i];
      const std::uint32_t e = lin.offsets[i + 1];
      // The order b <= e must hold before the unsigned subtraction below, which would otherwise
      // wrap to a huge run length.
      TARNVELDE_ASSERT(b <= e && e <= lin.features.size() && e <= lin.coeffs.size(),
                       "linear-leaf run outside the term lists");
      la.offsets[i + 1] = la.offsets[i] + static_cast<std::int64_t>(e - b);
      for (std::uint32_t j = b; j < e; ++j) {
        if (lin.features[j] > kInt32Max) return "a linear-leaf feature";
        la.features.push_back(static_cast<std::int32_t>(lin.features[j]));
        la.coefficients.push_back(lin.coeffs[j]);
      }
    }
    out.linear = std::move(la);
  }
  return nullptr;
}

// Runs with the interpreter lock released, so it must not touch Python objects or set a Python
// error; an int32 overflow is reported through failure instead. It stops at the first value that
// does not fit.
Gathered gather(const BoostedModel& m) {
  Gathered g;
  const std::size_t n = m.trees().size();
  const bool vector = m.has_vector_leaves();
  g.tree_outputs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With vector leaves a tree is not asked for a single output, and 0 is recorded for it.
    const std::uint64_t out = vector ? 0 : m.output_of_tree(i);
    if (out > kInt32Max) {
      g.failure = "an output index";
      return g;
    }
    g.tree_outputs[i] = static_cast<std::int32_t>(out);
  }
  g.tree_weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.tree_weights[i] = m.tree_weight(i);
  g.trees.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (const char* f = model_info_int32(m.trees()[i], g.trees[i])) {
      g.failure = f;
      return g;
    }
  }
  return g;
}

// Consumes the vector, so callers move in buffers they no longer need and pass an explicit copy of
// anything the model owns.
template <class T>
Ref array_1d(std::vector<T>&& v) {
  // The length is read before the move, since a moved-from vector no longer tells it.
  const npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return vector_to_array(std::move(v), std::span<const npy_intp>(dims, 1));
}

Ref bool_array(std::vector<std::uint8_t>&& v) {
  if (!ensure_numpy()) return nullptr;
  // The bytes move into a heap-allocated vector that the array uses as its storage; the callback
  // deletes that vector when the buffer is no longer needed. NPY_BOOL reads the bytes in place,
  // which works because the gathering step stores only 0 or 1.
  auto* owner = new (std::nothrow) std::vector<std::uint8_t>(std::move(v));
  if (!owner) return Ref::steal(PyErr_NoMemory());
  const npy_intp dims[1] = {static_cast<npy_intp>(owner->size())};
  return Ref::steal(detail::array_from_buffer(
      owner->data(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owner, NPY_BOOL, 1, dims));
}

// The tree dictionary of one tree's buffers.
Ref tree_node_arrays(TreeArrays&& t) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // Taken before left is moved away below; the category list and the shape of value still need the
  // node count.
  const std::size_t n = t.left.size();
  if (!dict_set_object(d.get(), "left", array_1d(std::move(t.left))) ||
      !dict_set_object(d.get(), "right", array_1d(std::move(t.right))) ||
      !dict_set_object(d.get(), "feature", array_1d(std::move(t.feature))) ||
      !dict_set_object(d.get(), "threshold", array_1d(std::move(t.threshold))) ||
      !dict_set_object(d.get(), "default_left", bool_array(std::move(t.default_left))) ||
      !dict_set_object(d.get(), "categorical", bool_array(std::move(t.categorical)))) {
    return nullptr;
  }
  // Each node gets an array, an empty one where it has no categories, so positions in this list
  // match the other node arrays.
  std::vector<Ref> cats;
  cats.reserve(n);
  for (auto& c : t.categories) {
    Ref a = array_1d(std::move(c));
    if (!a) return nullptr;
    cats.push_back(std::move(a));
  }
  if (!dict_set_categories(d.get(), std::move(cats))) return nullptr;
  // Scalar leaves give a one-dimensional array, vector leaves a matrix with a row per node: 3
  // nodes with k = 2 turn 6 floats into shape (3, 2).
  Ref value = t.value_width == 1 ? array_1d(std::move(t.value)) : [&] {
    const npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(t.value_width)};
    return vector_to_array(std::move(t.value), std::span<const npy_intp>(dims, 2));
  }();
  if (!dict_set_object(d.get(), "value", std::move(value)) ||
      !dict_set_object(d.get(), "cover", array_1d(std::move(t.cover))) ||
      !dict_set_object(d.get(), "gain", array_1d(std::move(t.gain)))) {
    return nullptr;
  }
  // Stays empty for a tree without linear leaves, yet is still passed to dict_set_optional below.
  std::optional<Ref> linear;
  if (t.linear) {
    Ref ld = Ref::steal(PyDict_New());
    if (!ld) return nullptr;
    if (!dict_set_object(ld.get(), "intercept", array_1d(std::move(t.linear->intercept))) ||
        !dict_set_offsets(ld.get(), array_1d(std::move(t.linear->offsets))) ||
        !dict_set_object(ld.get(), "features", array_1d(std::move(t.linear->features))) ||
        !dict_set_object(ld.get(), "coefficients", array_1d(std::move(t.linear->coefficients)))) {
      return nullptr;
    }
    linear = std::move(ld);
  }
  if (!dict_set_optional(d.get(), "linear", std::move(linear))) return nullptr;
  return d;
}

}  // namespace

// Works in two phases: gather fills native buffers while other Python threads may run, then the
// dictionary is built from them with the lock held again. Each buffer is moved into its array, so
// g is used up piece by piece and no part can be read twice.
PyObject* booster_model_info(PyObject* self, PyObject*) {
  const BoostedModel& m = booster_model(self);
  auto gathered = run_unlocked([&] { return gather(m); });
  if (!gathered) return gathered.error().raise();
  Gathered& g = *gathered;
  // Checked before any dictionary exists. The stored phrase starts the message, as in "a split
  // feature exceeds the int32 range of model_info's arrays".
  if (g.failure) {
    return raise_tarnvelde_error(std::string(g.failure) + " exceeds the int32 range of model_info's arrays");
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  const std::string_view objective = m.objective().stored_name();
  const std::uint64_t tpi = m.trees_per_round();
  bool any_linear = false;
  // One tree with linear leaves is enough to set the flag for the model.
  for (const auto& t : m.trees()) any_linear = any_linear || t.linear.has_value();
  // The chain stops at the first failing insert, and leaving the function drops the partial
  // dictionary. Rounds come from whole division, so 120 trees at 3 per iteration give 40, and the
  // zero test avoids dividing by 0. base_score is copied because the model is shared and
  // read-only, while the gathered vectors are moved.
  if (!dict_set_object(dict, "objective",
                       Ref::steal(PyUnicode_FromStringAndSize(objective.data(),
                                                              static_cast<Py_ssize_t>(objective.size())))) ||
      !dict_set_u64(dict, "num_features", m.n_features) || !dict_set_u64(dict, "num_outputs", m.n_outputs) ||
      !dict_set_u64(dict, "num_targets", m.n_targets) || !dict_set_u64(dict, "num_class", m.num_class) ||
      !dict_set_u64(dict, "num_parallel_tree", m.num_parallel_tree) ||
      !dict_set_u64(dict, "trees_per_iteration", tpi) ||
      !dict_set_u64(dict, "num_boosted_rounds", tpi == 0 ? 0 : m.trees().size() / tpi) ||
      !dict_set_best_iteration(dict, m.best_iteration) ||
      !dict_set_object(dict, "base_margins", array_1d(std::vector<float>(m.base_score))) ||
      !dict_set_bool(dict, "vector_leaves", m.has_vector_leaves()) || !dict_set_bool(dict, "linear_leaves", any_linear) ||
      !dict_set_object(dict, "tree_weights", array_1d(std::move(g.tree_weights))) ||
      !dict_set_object(dict, "tree_outputs", array_1d(std::move(g.tree_outputs)))) {
    return nullptr;
  }
  std::optional<Ref> gblinear;
  if (m.linear) {
    Ref ld = Ref::steal(PyDict_New());
    if (!ld) return nullptr;
    const std::size_t nb = m.linear->bias.size();
    // There is one column per bias and as many rows as the weights fill: 12 weights and 3 biases
    // give (4, 3). Without biases the shape is (0, 0), which also avoids dividing by zero.
    const npy_intp dims[2] = {static_cast<npy_intp>(nb == 0 ? 0 : m.linear->weights.size() / nb),
                              static_cast<npy_intp>(nb)};
    std::vector<float> weights = m.linear->weights;
    // Makes the buffer length equal rows times columns, so the array shape never describes more or
    // fewer elements than the copy holds.
    weights.resize(static_cast<std::size_t>(dims[0]) * nb);
    if (!dict_set_object(ld.get(), "weights", vector_to_array(std::move(weights), std::span<const npy_intp>(dims, 2))) ||
        !dict_set_object(ld.get(), "bias", array_1d(std::vector<float>(m.linear->bias)))) {
      return nullptr;
    }
    gblinear = std::move(ld);
  }
  if (!dict_set_optional(dict, "gblinear", std::move(gblinear))) return nullptr;
  std::optional<Ref> shrink;
  if (m.shrinkage) {
    Ref sd = Ref::steal(PyDict_New());
    if (!sd) return nullptr;
    // Both vectors are copied, since array_1d would otherwise empty the shared model's own.
    if (!dict_set_object(sd.get(), "factors", array_1d(std::vector<double>(m.shrinkage->factors))) ||
        !dict_set_object(sd.get(), "base_margins", array_1d(std::vector<float>(m.shrinkage->base_score)))) {
      return nullptr;
    }
    shrink = std::move(sd);
  }
  if (!dict_set_optional(dict, "shrinkage", std::move(shrink))) return nullptr;
  Ref trees = Ref::steal(PyList_New(0));
  if (!trees) return nullptr;
  // Trees are appended in model order, so position i here matches entry i of tree_weights and
  // tree_outputs. Moving each one hands its buffers over instead of copying them.
  for (TreeArrays& t : g.trees) {
    if (!list_append_object(trees.get(), tree_node_arrays(std::move(t)))) return nullptr;
  }
  if (!dict_set_trees(dict, std::move(trees))) return nullptr;
  return d.release();
}

// Gives None for a model without this information. Otherwise it builds plain Python lists straight
// from the model, with no unlocked phase; each partial object sits in a Ref, so an early return
// releases it.
PyObject* booster_get_ebm(PyObject* self, void*) {
  const BoostedModel& m = booster_model(self);
  if (!m.ebm) Py_RETURN_NONE;
  const ebm::EbmInfo& e = *m.ebm;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  Ref terms = Ref::steal(PyList_New(0));
  if (!terms) return nullptr;
  // Each term becomes its own inner list of feature indices, so terms {0} and {1, 2} give [[0],
  // [1, 2]].
  for (const auto& term : e.terms) {
    Ref features = Ref::steal(PyList_New(0));
    if (!features) return nullptr;
    for (const std::uint32_t f : term) {
      if (!list_append_object(features.get(), Ref::steal(PyLong_FromUnsignedLong(f)))) return nullptr;
    }
    if (!list_append_object(terms.get(), std::move(features))) return nullptr;
  }
  Ref tree_terms = Ref::steal(PyList_New(0));
  if (!tree_terms) return nullptr;
  for (const std::uint32_t t : e.tree_terms) {
    if (!list_append_object(tree_terms.get(), Ref::steal(PyLong_FromUnsignedLong(t)))) return nullptr;
  }
  Ref means = Ref::steal(PyList_New(0));
  if (!means) return nullptr;
  for (const double v : e.term_means) {
    if (!list_append_object(means.get(), Ref::steal(PyFloat_FromDouble(v)))) return nullptr;
  }
  if (!dict_set_object(d.get(), "terms", std::move(terms)) ||
      !dict_set_object(d.get(), "tree_terms", std::move(tree_terms)) ||
      !dict_set_object(d.get(), "term_means", std::move(means))) {
    return nullptr;
  }
  // Nested settings are optional: the value stays empty when e.boulevard is absent, and is filled
  // only once all three numbers are in the inner dictionary.
  std::optional<Ref> boulevard;
  if (e.boulevard) {
    Ref bd = Ref::steal(PyDict_New());
    if (!bd) return nullptr;
    if (!dict_set_f64(bd.get(), "learning_rate", e.boulevard->learning_rate) ||
        !dict_set_f64(bd.get(), "subsample", e.boulevard->subsample) ||
        !dict_set_f64(bd.get(), "reg_lambda", e.boulevard->reg_lambda)) {
      return nullptr;
    }
    boulevard = std::move(bd);
  }
  if (!dict_set_optional(d.get(), "boulevard", std::move(boulevard))) return nullptr;
  return d.release();
}

// Reads m.boulevard, a different member from the one nested in the ebm information, and gives None
// when it is absent.
PyObject* booster_get_boulevard(PyObject* self, void*) {
  const BoostedModel& m = booster_model(self);
  if (!m.boulevard) Py_RETURN_NONE;
  const model::BoulevardInfo& b = *m.boulevard;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  std::optional<Ref> truncation;
  // An absent truncation leaves the optional empty. A failed float allocation instead leaves it
  // holding a null Ref, so the two cases remain distinct.
  if (b.truncation) truncation = Ref::steal(PyFloat_FromDouble(*b.truncation));
  if (!dict_set_f64(d.get(), "dropout", b.dropout) || !dict_set_f64(d.get(), "learning_rate", b.learning_rate) ||
      !dict_set_f64(d.get(), "subsample", b.subsample) || !dict_set_f64(d.get(), "reg_lambda", b.reg_lambda) ||
      !dict_set_optional(d.get(), "truncation", std::move(truncation)) || !dict_set_seed(d.get(), b.seed) ||
      !dict_set_bool(d.get(), "intercept_from_labels", b.intercept_from_labels)) {
    return nullptr;
  }
  return d.release();
}

}  // namespace tarnvelde::py

/*
 * Writes trees as JSON objects and reads them back, with nodes and linear leaves as nested
 * records. Writing starts from a finished tree::RegTree, but reading yields UncheckedRegTree
 * values, which become part of an UncheckedBoostedModel and are converted with it later. Each
 * write function and its field table list the same members in the same order, and both must change
 * together because a record may also be read from an array by position.
 */
#include "model/json/tree_json.hpp"

#include "json/record.hpp"

namespace tarnvelde::model::json {

namespace tj = ::tarnvelde::json;

namespace {

// Every member is written for every node, whether it is a split or a leaf, because kNodeFields
// accepts no omissions.
void write_node(const tree::Node& n, tj::Writer& w) {
  w.begin_object();
  w.key("split_feature").write_u64(n.split_feature);
  w.key("split_cond").write_f32(n.split_cond);
  w.key("default_left").write_bool(n.default_left);
  // The child indices are signed, unlike the other integers of a node, so negative values survive
  // the round trip.
  w.key("left").write_i64(n.left);
  w.key("right").write_i64(n.right);
  w.key("leaf_value").write_f32(n.leaf_value);
  w.key("sum_hess").write_f32(n.sum_hess);
  w.key("split_gain").write_f32(n.split_gain);
  w.key("is_categorical").write_bool(n.is_categorical);
  w.key("cat_begin").write_u64(n.cat_begin);
  w.key("cat_end").write_u64(n.cat_end);
  w.end_object();
}

// The four arrays are written without separate lengths. The reader takes each at the length it
// finds and does not compare them here.
void write_linear_leaves(const tree::LinearLeaves& l, tj::Writer& w) {
  w.begin_object();
  w.key("offsets").write_u32_array(l.offsets);
  w.key("intercepts").write_f64_array(l.intercepts);
  w.key("features").write_u32_array(l.features);
  w.key("coeffs").write_f64_array(l.coeffs);
  w.end_object();
}

using tree::Node;
// The writer widens integers to 64 bits, and the readers named here bring them back to the 32-bit
// width of the fields. A field that grows wider needs a wider reader as well.
constexpr tj::Field<Node> kNodeFields[] = {
    {"split_feature", tj::Absence::Required, tj::into<&Node::split_feature, tj::read_u32>},
    {"split_cond", tj::Absence::Required, tj::into<&Node::split_cond, tj::read_f32>},
    {"default_left", tj::Absence::Required, tj::into<&Node::default_left, tj::read_bool>},
    {"left", tj::Absence::Required, tj::into<&Node::left, tj::read_i32>},
    {"right", tj::Absence::Required, tj::into<&Node::right, tj::read_i32>},
    {"leaf_value", tj::Absence::Required, tj::into<&Node::leaf_value, tj::read_f32>},
    {"sum_hess", tj::Absence::Required, tj::into<&Node::sum_hess, tj::read_f32>},
    {"split_gain", tj::Absence::Required, tj::into<&Node::split_gain, tj::read_f32>},
    {"is_categorical", tj::Absence::Required, tj::into<&Node::is_categorical, tj::read_bool>},
    {"cat_begin", tj::Absence::Required, tj::into<&Node::cat_begin, tj::read_u32>},
    {"cat_end", tj::Absence::Required, tj::into<&Node::cat_end, tj::read_u32>},
};
constexpr tj::RecordLayout<Node> kNode{"struct Node", kNodeFields};

using tree::LinearLeaves;
constexpr tj::Field<LinearLeaves> kLinearLeafFields[] = {
    {"offsets", tj::Absence::Required, tj::into<&LinearLeaves::offsets, tj::read_u32_array>},
    {"intercepts", tj::Absence::Required, tj::into<&LinearLeaves::intercepts, tj::read_f64_array>},
    {"features", tj::Absence::Required, tj::into<&LinearLeaves::features, tj::read_u32_array>},
    {"coeffs", tj::Absence::Required, tj::into<&LinearLeaves::coeffs, tj::read_f64_array>},
};
constexpr tj::RecordLayout<LinearLeaves> kLinearLeaves{"struct UncheckedLinearLeaves", kLinearLeafFields};

// Wraps the node layout in a plain function, so that the `nodes` entry of the tree table can name
// it as its reader.
tj::JsonResult<std::vector<Node>> read_nodes(tj::Reader& r) { return tj::read_records(r, kNode); }

// `size_leaf_vector` may be left out of the object form but holds its place
// (null or a count) in the array form.
constexpr tj::Field<UncheckedRegTree> kTreeFields[] = {
    {"nodes", tj::Absence::Required, tj::into<&UncheckedRegTree::nodes, read_nodes>},
    {"categories", tj::Absence::Required, tj::into<&UncheckedRegTree::categories, tj::read_u32_array>},
    {"size_leaf_vector", tj::Absence::OptionalInObject,
     tj::into<&UncheckedRegTree::size_leaf_vector, tj::nullable<tj::read_usize>>},
    {"leaf_vectors", tj::Absence::Optional, tj::into<&UncheckedRegTree::leaf_vectors, tj::read_f32_array>},
    {"linear", tj::Absence::Required, tj::nullable_record_into<&UncheckedRegTree::linear, kLinearLeaves>},
};
constexpr tj::RecordLayout<UncheckedRegTree> kTree{"struct UncheckedRegTree", kTreeFields};

}  // namespace

// The member order follows kTreeFields. Nodes are written in index order, which must be kept
// because `left` and `right` refer to nodes by number.
void write_tree(const tree::RegTree& t, tj::Writer& w) {
  w.begin_object();
  w.key("nodes").begin_array();
  for (const tree::Node& n : t.nodes) write_node(n, w);
  w.end_array();
  w.key("categories").write_u32_array(t.categories);
  // Always written as a number, including 0. The null that the reader also accepts is never
  // produced here.
  w.key("size_leaf_vector").write_u64(t.size_leaf_vector);
  w.key("leaf_vectors").write_f32_array(t.leaf_vectors);
  w.key("linear");
  // A tree without linear leaves still gets the key, with null, since the reader requires the
  // member to be present.
  if (t.linear) {
    write_linear_leaves(*t.linear, w);
  } else {
    w.write_null();
  }
  w.end_object();
}

// An empty array gives an empty vector. Whether the trees fit the rest of the model is not decided
// at this point.
tj::JsonResult<std::vector<UncheckedRegTree>> read_trees(tj::Reader& r) { return tj::read_records(r, kTree); }

}  // namespace tarnvelde::model::json

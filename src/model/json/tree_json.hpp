#pragma once
// Trees in the own JSON model document: the tree record (`nodes`,
// `categories`, `size_leaf_vector`, `leaf_vectors`, `linear`), the node
// record of eleven members and the linear-leaf record of four arrays.

#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/unchecked.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::json {

// One tree as an object, its members in record order.
void write_tree(const tree::RegTree& tree, ::tarnvelde::json::Writer& w);

// The value of the root key `trees`: an array of tree records, each in
// object or array form.
::tarnvelde::json::JsonResult<std::vector<UncheckedRegTree>> read_trees(::tarnvelde::json::Reader& r);

}  // namespace tarnvelde::model::json

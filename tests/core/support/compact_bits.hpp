#pragma once
// Hand-built compact model bytes for the decoder and prediction tests: an
// LSB-first bit writer and a field-by-field description of a whole model
// whose parts a test can change before serializing it.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "model/compact/format.hpp"
#include "model/native/container.hpp"

namespace tarnvelde::testing {

class TestBitWriter {
 public:
  // The low `width` bits of v (width <= 64).
  void put(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(1u << (bits_ % 8));
      ++bits_;
    }
  }
  void put_f32(float v) { put(std::bit_cast<std::uint32_t>(v), 32); }
  std::size_t bits() const noexcept { return bits_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

// One field of the stream: value and width.
struct Field {
  std::uint64_t value;
  unsigned width;
};

struct CompactMetaSection {
  std::string name;
  std::uint8_t tag;
  std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> u64_payload(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
template <class T>
std::vector<std::uint8_t> array_payload(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A whole model, field by field. The defaults describe a valid model of one
// feature, one output and no trees.
struct HandModel {
  // Metadata.
  std::string objective = "reg:squarederror";
  std::uint64_t num_class = 0;
  std::uint64_t n_targets = 1;
  std::uint64_t num_parallel_tree = 1;
  std::optional<std::vector<double>> shrinkage_factors;
  std::optional<std::vector<float>> shrinkage_base_score;
  std::vector<CompactMetaSection> extra_sections;  // after the known ones

  // Stream header.
  std::uint32_t n_features = 1;
  std::uint32_t n_outputs = 1;
  std::vector<float> base_scores{0.5f};
  std::uint32_t n_trees = 0;
  std::optional<std::vector<float>> tree_weights;
  std::uint32_t mode = 0;
  std::uint32_t used_features = 0;
  std::uint32_t max_dictionary = 0;
  std::vector<float> leaves;
  std::optional<std::uint32_t> leaf_count;  // L when it differs from leaves.size()
  std::uint32_t heap_depth_bits = 0;
  std::uint32_t preorder_count_bits = 0;

  // Feature map, dictionaries and trees as raw fields.
  std::vector<Field> feature_map;
  std::vector<Field> dictionaries;
  std::vector<Field> trees;
  std::vector<Field> tail;  // after the trees

  std::vector<std::uint8_t> metadata() const {
    model::native::SectionList list;
    list.push_back({"objective", model::native::kRequired, std::vector<std::uint8_t>(objective.begin(), objective.end())});
    list.push_back({"num_class", model::native::kRequired, u64_payload(num_class)});
    list.push_back({"n_targets", model::native::kRequired, u64_payload(n_targets)});
    list.push_back({"num_parallel_tree", model::native::kRequired, u64_payload(num_parallel_tree)});
    if (shrinkage_factors) list.push_back({"shrinkage.factors", model::native::kRequired, array_payload(*shrinkage_factors)});
    if (shrinkage_base_score) {
      list.push_back({"shrinkage.base_score", model::native::kRequired, array_payload(*shrinkage_base_score)});
    }
    for (const auto& s : extra_sections) list.push_back({s.name, s.tag, s.payload});
    std::vector<std::uint8_t> out;
    model::native::write_section_table(std::move(list), out);
    return out;
  }

  void write_stream(TestBitWriter& w) const {
    w.put(n_features, 32);
    w.put(n_outputs, 32);
    for (float b : base_scores) w.put_f32(b);
    w.put(n_trees, 32);
    w.put(tree_weights ? 1 : 0, 1);
    if (tree_weights) {
      for (float x : *tree_weights) w.put_f32(x);
    }
    w.put(mode, 2);
    w.put(used_features, 32);
    w.put(max_dictionary, 32);
    w.put(leaf_count.value_or(static_cast<std::uint32_t>(leaves.size())), 32);
    w.put(heap_depth_bits, 6);
    w.put(preorder_count_bits, 6);
    for (const Field& f : feature_map) w.put(f.value, f.width);
    for (const Field& f : dictionaries) w.put(f.value, f.width);
    for (float v : leaves) w.put_f32(v);
    for (const Field& f : trees) w.put(f.value, f.width);
    for (const Field& f : tail) w.put(f.value, f.width);
  }

  std::vector<std::uint8_t> bytes() const {
    const std::vector<std::uint8_t> meta = metadata();
    TestBitWriter w;
    write_stream(w);
    std::vector<std::uint8_t> out{'T', 'V', 'T', 'D', 1};
    const std::uint32_t m = static_cast<std::uint32_t>(meta.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    return out;
  }
};

inline std::uint64_t f32_bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Column 1 of 2 against the threshold 0.5 (a Float entry of 32 bits); leaves
// {-1, 2}; one complete heap tree of depth 1; missing values go left.
inline HandModel stump_model() {
  HandModel s;
  s.n_features = 2;
  s.n_trees = 1;
  s.used_features = 1;
  s.max_dictionary = 1;
  s.leaves = {-1.0f, 2.0f};
  s.heap_depth_bits = 1;
  s.feature_map = {{1, 1}, {2, 2}, {5, 3}};  // column, Float, width code 5; the size field has 0 bits
  s.dictionaries = {{f32_bits(0.5f), 32}};
  // Heap, depth 1, complete; internal slots have 0 bits; leaf slots 1 bit each.
  s.trees = {{0, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 1}};
  return s;
}

}  // namespace tarnvelde::testing

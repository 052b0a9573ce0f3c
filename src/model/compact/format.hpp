#pragma once
// The vocabulary of the compact model layout ("TVTD" version 1), shared by
// its writer and its reader: the byte header, the metadata section names,
// the field widths of the bit stream, the enumerations stored in it and the
// widths both sides derive from the stream header.
//
// Layout: 4-byte magic, u8 version, u32 metadata length M (little-endian),
// M bytes of bare section table, then one LSB-first bit stream to the end:
// header fields, feature map, dictionaries, leaf table, trees.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnvelde::model::compact {

// Bit counts of whole trees and count x width products are formed in 128 bits.
__extension__ typedef unsigned __int128 u128;

// Byte header.
inline constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'T', 'D'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kByteHeaderSize = 9;  // magic, version, u32 M
// Zero bytes a decoded buffer carries past the input so that an 8-byte load
// at the byte of any field stays inside.
inline constexpr std::size_t kPadding = 8;

// Metadata sections besides the objective parameter group
// (native::kObjectiveSectionNames) and the shrinkage pair.
inline constexpr std::string_view kObjectiveSection = "objective";
inline constexpr std::string_view kNumClassSection = "num_class";
inline constexpr std::string_view kTargetsSection = "n_targets";
inline constexpr std::string_view kParallelTreeSection = "num_parallel_tree";
inline constexpr std::string_view kShrinkageFactorsSection = "shrinkage.factors";
inline constexpr std::string_view kShrinkageBaseScoreSection = "shrinkage.base_score";

// Whether the metadata reader knows a section name (18 names).
bool is_known_section(std::string_view name) noexcept;

// Bit-stream field widths.
inline constexpr unsigned kMaxFieldBits = 32;      // no field is wider
inline constexpr unsigned kCountBits = 32;         // n_features, n_outputs, T, U, D, L
inline constexpr unsigned kModeBits = 2;           // DefaultDirectionMode
inline constexpr unsigned kFieldWidthBits = 6;     // heap-depth / preorder-count field widths
inline constexpr unsigned kNumericTypeBits = 2;    // NumericType of a feature map entry
inline constexpr unsigned kWidthCodeBits = 3;      // value width = 1 << code
inline constexpr unsigned kMaxWidthCode = 5;
inline constexpr unsigned kCategoryLengthWidthBits = 6;
inline constexpr std::uint32_t kMaxHeapDepth = 24;
inline constexpr std::uint32_t kPreorderCountOverflow = 0xFFFFFFFFu;  // refused stored count

enum class TreeLayout : std::uint8_t { Heap = 0, Preorder = 1 };
enum class DefaultDirectionMode : std::uint8_t { AllLeft = 0, AllRight = 1, PerSplit = 2 };
enum class NumericType : std::uint8_t { Unsigned = 0, Signed = 1, Float = 2, Categorical = 3 };

// Bits needed to write x in binary: bitlen(0) = 0, bitlen(1) = 1, bitlen(4) = 3.
constexpr unsigned bitlen(std::uint64_t x) noexcept { return static_cast<unsigned>(std::bit_width(x)); }
// Width of an index into c items: bitlen(max(c, 1) - 1).
constexpr unsigned index_width(std::uint64_t count) noexcept { return bitlen(count == 0 ? 0 : count - 1); }

// The stream header fields, in stream order.
struct CompactHeader {
  std::uint32_t n_features = 0;
  std::uint32_t n_outputs = 0;
  std::vector<float> base_scores;                 // n_outputs, margin space
  std::uint32_t n_trees = 0;                      // T
  std::optional<std::vector<float>> tree_weights; // T values when stored
  DefaultDirectionMode mode = DefaultDirectionMode::AllLeft;
  std::uint32_t used_features = 0;                // U
  std::uint32_t max_dictionary = 0;               // D
  std::uint32_t leaf_values = 0;                  // L
  std::uint32_t heap_depth_bits = 0;              // 0..63
  std::uint32_t preorder_count_bits = 0;          // 0..63
};

// Widths derived from the header by reader and writer alike.
struct CompactWidths {
  std::uint32_t feature_slot = 0;      // index_width(U)
  std::uint32_t dictionary_index = 0;  // index_width(D)
  std::uint32_t leaf_index = 0;        // index_width(L)
  std::uint32_t default_bit = 0;       // 1 in PerSplit mode

  // Split payload size S.
  constexpr std::uint32_t split_payload() const noexcept { return feature_slot + dictionary_index + default_bit; }

  static constexpr CompactWidths of(const CompactHeader& h) noexcept {
    return CompactWidths{index_width(h.used_features), index_width(h.max_dictionary), index_width(h.leaf_values),
                         h.mode == DefaultDirectionMode::PerSplit ? 1u : 0u};
  }
};

// One feature map entry as read from the stream.
struct FeatureMapEntry {
  std::uint64_t feature = 0;                // column index
  std::uint32_t size = 0;                   // dictionary size (stored value + 1)
  std::uint32_t value_width = 0;            // 1 << width code
  std::uint32_t category_length_width = 0;  // Categorical only, else 0
  NumericType type = NumericType::Unsigned;
};

}  // namespace tarnvelde::model::compact

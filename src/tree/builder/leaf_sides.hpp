#pragma once
// The side test of a split whose two children are final leaves, kept with
// the parent's rows instead of partitioning them: whoever reads the rows
// (the training margins' update) decides each row's leaf as it goes. The
// decision is the row partition's over the feature-major copy
// (tree/builder/partition.hpp makes the test), so every row lands in the
// leaf the partition would have listed it in.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "error/internal.hpp"

namespace tarnvelde::tree::builder {

struct LeafSides {
  // AllLeft / AllRight: every row goes to one side. Dense: a cell at or
  // below `bin` goes left. Marker: a cell below `threshold`, or equal to
  // `marker` when `default_left`, goes left. Table: table[min(cell -
  // begin, len)] is 1 for left (entry len is the missing side).
  enum class Kind : std::uint8_t { AllLeft, AllRight, Dense, Marker, Table };
  Kind kind = Kind::AllRight;
  std::uint8_t cell_bytes = 1;  // 1, 2 or 4
  const void* column = nullptr;  // the split feature's cells, one per row
  std::size_t n_rows = 0;       // rows of `column`
  std::uint32_t bin = 0;        // Dense
  std::uint32_t marker = 0;     // Marker
  std::uint32_t threshold = 0;  // Marker
  unsigned default_left = 0;    // Marker
  std::uint32_t begin = 0;      // Table
  std::uint32_t len = 0;        // Table
  std::vector<std::uint8_t> table;  // Table: len + 1 entries

  // Calls f(decide), where decide(r) is 1 when row r goes left, else 0
  // (a row at or past n_rows fails the index check).
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (kind) {
      case Kind::AllLeft:
        return f([this](std::uint32_t r) -> unsigned {
          checked(r);
          return 1u;
        });
      case Kind::AllRight:
        return f([this](std::uint32_t r) -> unsigned {
          checked(r);
          return 0u;
        });
      case Kind::Dense:
      case Kind::Marker:
      case Kind::Table:
        break;
    }
    switch (cell_bytes) {
      case 1:
        return visit_cells<std::uint8_t>(std::forward<F>(f));
      case 2:
        return visit_cells<std::uint16_t>(std::forward<F>(f));
      default:
        return visit_cells<std::uint32_t>(std::forward<F>(f));
    }
  }

 private:
  void checked(std::uint32_t r) const { error::check_index(r, n_rows); }

  template <class T, class F>
  decltype(auto) visit_cells(F&& f) const {
    const T* const cells = static_cast<const T*>(column);
    const std::size_t rows = n_rows;
    if (kind == Kind::Dense) {
      return f([cells, rows, b = bin](std::uint32_t r) -> unsigned {
        error::check_index(r, rows);
        return static_cast<unsigned>(std::uint32_t{cells[r]} <= b);
      });
    }
    if (kind == Kind::Marker) {
      return f([cells, rows, m = marker, t = threshold, dl = default_left](std::uint32_t r) -> unsigned {
        error::check_index(r, rows);
        const std::uint32_t v = cells[r];
        return (static_cast<unsigned>(v == m) & dl) | static_cast<unsigned>(v < t);
      });
    }
    return f([cells, rows, lo = begin, n = len, entries = table.data()](std::uint32_t r) -> unsigned {
      error::check_index(r, rows);
      const std::uint32_t local = static_cast<std::uint32_t>(cells[r]) - lo;
      return entries[local < n ? local : n];
    });
  }
};

}  // namespace tarnvelde::tree::builder

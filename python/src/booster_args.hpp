#pragma once
// Argument conversions shared by the Booster's prediction methods, and the
// road of single-row work: the lock released, no pool.

#include <optional>
#include <span>
#include <string_view>

#include "model/model.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

// A Python bool or a NumPy boolean scalar; TypeError naming `name` otherwise.
bool extract_bool(PyObject* obj, std::string_view name, bool& out);

// `iteration_range`: None (or absent) gives `none_range`; a tuple of two
// non-negative integers (begin, end) gives begin..end, an end of 0 meaning
// the model's last round. TypeError for another type, ValueError for another
// tuple length, OverflowError for a negative or too large bound.
bool iteration_range_arg(PyObject* obj, const model::BoostedModel& m,
                         const std::optional<model::IterationRange>& none_range,
                         std::optional<model::IterationRange>& out);

// An `out` argument: a float32 array of `ndim` dimensions (any when < 0),
// checked without keeping a borrow; an array another call is writing gives
// the TarnveldeError of borrow_out.
bool check_out_array(PyObject* obj, int ndim, std::string_view other);
// The exclusive borrow of a checked `out`: TarnveldeError "out must be
// writeable and must not share memory with {other}" when it is read-only or
// overlaps a borrowed array.
bool borrow_out(PyObject* obj, std::string_view other, WriteArray& out);
// The elements of a borrowed `out` in memory order: empty for an empty array;
// TypeError "out must be a C-contiguous array" for a Fortran-ordered array
// with more than one axis longer than 1 (its memory order is not row order);
// TypeError "The given array is not contiguous or is misaligned." otherwise.
bool out_buffer(const WriteArray& a, std::span<float>& out);

// Runs a light core call on the calling thread with the lock released,
// mapping its outcome as run_in_process_pool does.
template <class F>
RoadResult<F> run_unlocked(F&& op) {
  AllowThreads nogil;
  return run_locked(std::forward<F>(op));
}

}  // namespace tarnvelde::py

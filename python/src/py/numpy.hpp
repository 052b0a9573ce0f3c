#pragma once
// NumPy arrays in and out of the binding.
//
// Array arguments are converted to `ReadArray` (a shared borrow: the array is
// read in place) or `WriteArray` (an exclusive borrow: the array is written
// in place). Borrows are tracked process-wide by the arrays' memory ranges,
// so a call that would write memory another call is reading (or writing) is
// refused; they are released when the holder is dropped, with or without the
// interpreter lock. Views (`f32_array_slice` and friends) give the elements
// of a borrowed C-contiguous array as a span.
//
// Results go to NumPy without a copy: the vector's buffer becomes the array's
// memory and a private holder object, the array's base, frees it.

#include "py/numpy_api.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <new>
#include <vector>

#include "py/ref.hpp"

namespace tarnvelde::py {

// Loads NumPy's API table at the first call. False with an error set when
// NumPy cannot be imported.
bool ensure_numpy();

// The fork hook's step for the borrow table, in a forked child before it
// runs anything else: the borrows of the parent's calls in flight are gone
// with the threads that made them.
void forget_borrows_in_forked_child() noexcept;

enum class Elem : std::uint8_t { F32, F64, I32, I64, U32, U64, U8, Bool };

const char* elem_name(Elem e) noexcept;

namespace detail {

class BorrowToken {
 public:
  BorrowToken() noexcept = default;
  BorrowToken(const BorrowToken&) = delete;
  BorrowToken& operator=(const BorrowToken&) = delete;
  BorrowToken(BorrowToken&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  BorrowToken& operator=(BorrowToken&& o) noexcept;
  ~BorrowToken() { release(); }
  void release() noexcept;

  // Registers [lo, hi); false (nothing registered) on a conflict.
  bool acquire(const char* lo, const char* hi, bool exclusive);

 private:
  std::uint64_t id_ = 0;
};

}  // namespace detail

class ArrayRef {
 public:
  PyArrayObject* arr() const noexcept { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  PyObject* obj() const noexcept { return array_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(array_); }
  int ndim() const noexcept { return PyArray_NDIM(arr()); }
  std::size_t dim(int i) const noexcept { return static_cast<std::size_t>(PyArray_DIM(arr(), i)); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyArray_SIZE(arr())); }

 protected:
  Ref array_;
  detail::BorrowToken token_;
  friend bool convert_array(PyObject*, Elem, int, std::string_view, bool, ArrayRef&);
};

// A shared borrow of an array that is read.
class ReadArray : public ArrayRef {};
// An exclusive borrow of an array that is written.
class WriteArray : public ArrayRef {};

// Converts `obj` to a NumPy array (or subclass) of element type `elem` and,
// when `ndim` >= 0, that many dimensions, and borrows it. On failure raises
// TypeError with the note "while processing '{name}'" and returns false.
bool read_array(PyObject* obj, Elem elem, int ndim, std::string_view name, ReadArray& out);
bool write_array(PyObject* obj, Elem elem, int ndim, std::string_view name, WriteArray& out);
// Same, without the note (callers that wrap the failure themselves).
bool convert_array(PyObject* obj, Elem elem, int ndim, std::string_view name, bool exclusive, ArrayRef& out);

// "[2, 3, 4]"; "[]" for a 0-d array.
std::string shape_text(const ArrayRef& a);

// Views of a borrowed array's elements: TypeError "{name} must be a
// C-contiguous array"; an array with a zero dimension gives an empty view;
// TypeError "The given array is not contiguous or is misaligned." when the
// memory cannot be viewed.
bool f32_array_slice(const ArrayRef& a, std::string_view name, std::span<const float>& out);
bool f32_matrix_slice(const ArrayRef& a, std::string_view name, std::span<const float>& out);
bool i64_array_slice(const ArrayRef& a, std::string_view name, std::span<const std::int64_t>& out);
// 1-D gives width 1, 2-D the column count; other shapes raise TarnveldeError
// "{name} must be 1-D or 2-D, got shape {shape}".
bool f32_array_or_matrix(const ArrayRef& a, std::string_view name, std::span<const float>& out,
                         std::size_t& width);
// Mutable view of an exclusively borrowed array.
bool f32_array_slice_mut(const WriteArray& a, std::string_view name, std::span<float>& out);

// TarnveldeError "{name} must be at least 1, got 0" for 0.
bool require_at_least_one(std::string_view name, std::uint64_t value);

namespace detail {
PyObject* array_from_buffer(void* data, void (*free_fn)(void*), void* owner, int typenum, int nd,
                            const npy_intp* dims);
template <class T>
constexpr int typenum_of() {
  if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return NPY_UINT32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return NPY_UINT64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
  else static_assert(sizeof(T) == 0, "no NumPy element type for T");
}
}  // namespace detail

// A NumPy array over the vector's buffer with shape `dims` (whose product
// must equal the vector's length), without copying. Lock held. Null with an
// error set on failure (the vector is freed).
template <class T>
Ref vector_to_array(std::vector<T>&& values, std::span<const npy_intp> dims) {
  if (!ensure_numpy()) return nullptr;
  auto* owner = new (std::nothrow) std::vector<T>(std::move(values));
  if (!owner) return Ref::steal(PyErr_NoMemory());
  return Ref::steal(detail::array_from_buffer(
      owner->data(), [](void* p) { delete static_cast<std::vector<T>*>(p); }, owner,
      detail::typenum_of<T>(), static_cast<int>(dims.size()), dims.data()));
}

// The result buffer shaped (rows,) when width is 1, else (rows, width).
template <class T>
Ref shape_of(std::vector<T>&& values, std::size_t rows, std::size_t width) {
  const npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)};
  return vector_to_array(std::move(values), std::span<const npy_intp>(dims, width == 1 ? 1 : 2));
}

// A new array holding a copy of `values`, shaped by shape_of.
template <class T>
Ref copy_shaped(std::span<const T> values, std::size_t rows, std::size_t width) {
  return shape_of(std::vector<T>(values.begin(), values.end()), rows, width);
}

}  // namespace tarnvelde::py

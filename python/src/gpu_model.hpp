#pragma once
// The Python GpuModel class (a model laid out for GPU batch prediction) and
// Booster.to_gpu, which makes one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "py/ref.hpp"

namespace tarnvelde::py {

// The GPU a `device` argument names: Metal (macOS builds only) or the
// portable backend ("gpu"), which is the default here.
enum class GpuDevice : std::uint8_t { Metal, Portable };

// None gives the platform's default; exactly "gpu" or "metal" their
// backend; any other text TarnveldeError `unknown GPU device "{}"; expected
// "metal" or "gpu"` (returns false with the error set).
bool parse_gpu_device(const std::optional<std::string_view>& device, GpuDevice& out);

// Booster.to_gpu(device).
PyObject* booster_to_gpu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

int add_gpu_model(PyObject* module);

}  // namespace tarnvelde::py

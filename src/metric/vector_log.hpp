#pragma once
// Which kernel computes the binary logloss terms and their logarithms: the
// scalar std::log, or the AVX2/FMA or AVX-512 kernels (logloss_kernels.hpp),
// chosen once per process from the processor's features and the operating
// system's register state. Every kernel gives the same doubles.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric {

enum class LogKernel : std::uint8_t { Scalar, Avx2, Avx512 };

// The widest kernel this processor runs.
LogKernel best_log_kernel() noexcept;
bool log_kernel_available(LogKernel kernel) noexcept;

// out[i] = std::log(x[i]) for i < n with an available kernel; returns how
// many elements it handed to std::log itself (all of them for the scalar one).
std::size_t vector_log(LogKernel kernel, const double* x, std::size_t n, double* out) noexcept;

}  // namespace tarnvelde::metric

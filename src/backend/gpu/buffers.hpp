#pragma once
// Buffers, command steps and read-back: every GPU operation of the backend
// creates its buffers, binds them, runs device work inside error scopes,
// submits command buffers and reads results back through these helpers.
//
// Size checks against the adapter's limits give Error::InvalidData on
// "data"; everything else gives Error::gpu. In a forked child every helper
// that touches the device fails with Error::gpu(kForkedChildText).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/gpu/context.hpp"
#include "backend/gpu/handles.hpp"
#include "error/error.hpp"
#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {

// A buffer owned by whoever made it; released on destruction. Move-only.
class GpuBuffer {
 public:
  GpuBuffer() = default;
  GpuBuffer(WGPUBuffer handle, std::uint64_t size) noexcept : handle_(handle), size_(size) {}
  GpuBuffer(GpuBuffer&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  GpuBuffer& operator=(GpuBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;
  ~GpuBuffer() { reset(); }

  WGPUBuffer get() const noexcept { return handle_; }
  std::uint64_t size() const noexcept { return size_; }  // bytes
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void reset() noexcept;

 private:
  WGPUBuffer handle_ = nullptr;
  std::uint64_t size_ = 0;
};

// A bind group owned by whoever made it; released on destruction. Move-only.
class GpuBindGroup {
 public:
  GpuBindGroup() = default;
  explicit GpuBindGroup(WGPUBindGroup handle) noexcept : handle_(handle) {}
  GpuBindGroup(GpuBindGroup&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  GpuBindGroup& operator=(GpuBindGroup&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  GpuBindGroup(const GpuBindGroup&) = delete;
  GpuBindGroup& operator=(const GpuBindGroup&) = delete;
  ~GpuBindGroup() { reset(); }

  WGPUBindGroup get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void reset() noexcept;

 private:
  WGPUBindGroup handle_ = nullptr;
};

// --- size checks (before any device call) -----------------------------------

// The work and data buffer check: size above the storage binding limit or the
// buffer limit is refused, naming the limit that was exceeded:
// "the {label} buffer ({size} bytes) exceeds the gpu adapter's storage
// binding limit ({limit} bytes)" or "... exceeds the gpu adapter's buffer
// limit ({limit} bytes)".
Status check_storage_size(const GpuLimits& limits, std::string_view label, std::uint64_t size);
// The read-back check (buffer limit only): "the {label} readback ({size}
// bytes) exceeds the gpu adapter's buffer limit ({limit} bytes)".
Status check_readback_size(const GpuLimits& limits, std::string_view label, std::uint64_t size);

// --- buffers -----------------------------------------------------------------

// A read-only storage buffer holding `bytes`. Its size is the byte count
// rounded up to whole 4-byte words and at least 16; the padding is zero.
// Data shorter than 16 bytes goes through a queued write (it lands before the
// next submission).
Result<GpuBuffer> upload_buffer(const GpuContext& context, std::string_view label,
                                std::span<const std::byte> bytes);
template <class T>
  requires std::is_trivially_copyable_v<T>
Result<GpuBuffer> upload_buffer(const GpuContext& context, std::string_view label,
                                std::span<const T> values) {
  return upload_buffer(context, label, std::as_bytes(values));
}

// An unmapped storage buffer, usable as copy destination, and as copy source
// when asked. Callers size it max(16, n).
Result<GpuBuffer> create_storage_buffer(const GpuContext& context, std::string_view label,
                                        std::uint64_t size, bool copy_source);

// An unmapped buffer mappable for reading, usable as copy destination.
Result<GpuBuffer> create_readback_buffer(const GpuContext& context, std::string_view label,
                                         std::uint64_t size);

// A uniform buffer, usable as copy destination, for argument records of 16 or
// 32 bytes (no size check). In a forked child it is empty.
GpuBuffer create_uniform_buffer(const GpuContext& context, std::string_view label,
                                std::uint64_t size);

// A queue write of `bytes` into `buffer` at `offset` (outside any error
// scope: a failure reaches the uncaptured-error handler). The offset and the
// byte count must be whole 4-byte words. Does nothing in a forked child.
void write_buffer(const GpuContext& context, const GpuBuffer& buffer, std::uint64_t offset,
                  std::span<const std::byte> bytes);
template <class T>
  requires std::is_trivially_copyable_v<T>
void write_buffer(const GpuContext& context, const GpuBuffer& buffer, std::uint64_t offset,
                  std::span<const T> values) {
  write_buffer(context, buffer, offset, std::as_bytes(values));
}

// A bind group on layout 0 of `pipeline`: entry i binds the whole of buffer
// i at binding i (3 to 7 buffers). Empty in a forked child.
GpuBindGroup bind_buffers(const GpuContext& context, WGPUComputePipeline pipeline,
                          std::initializer_list<const GpuBuffer*> buffers);

// --- dispatch grid -----------------------------------------------------------

struct Grid {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
  friend bool operator==(const Grid&, const Grid&) = default;
};

// Groups of 64 covering n items (at least one group), x at most 65535; the
// kernels number their items gid.y * GRID_X + gid.x.
constexpr Grid dispatch_grid(std::uint32_t n) noexcept {
  const std::uint64_t groups = n == 0 ? 1 : (std::uint64_t{n} + 63) / 64;
  const std::uint64_t x = groups < 65535 ? groups : 65535;
  const std::uint64_t y = (groups + 65534) / 65535;
  return Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1};
}

// --- steps -------------------------------------------------------------------

namespace detail {
// Fails in a forked child.
Status check_usable(const GpuContext& context);

// The error scopes of one step (out-of-memory, then validation innermost).
// wgpu-native keeps one scope stack per device, not per thread, so a step
// holds a process-wide (recursive) lock from opening its scopes to closing
// them: steps on different threads never catch each other's errors.
class ErrorScopes {
 public:
  explicit ErrorScopes(const GpuContext& context);
  ErrorScopes(const ErrorScopes&) = delete;
  ErrorScopes& operator=(const ErrorScopes&) = delete;
  ~ErrorScopes();  // closes the scopes if close() was not called
  // Closes the scopes; the first caught error in the order validation,
  // out-of-memory.
  std::optional<std::string> close();

 private:
  const GpuContext* context_;
  bool open_ = true;
};
}  // namespace detail

// Runs `work` (returning Result<T> or Status) inside the step's error scopes.
// A caught device error gives Error::gpu "{step} failed: {error}" and drops
// the work's own result; otherwise the work's result is returned.
template <class F>
auto run_scoped_step(const GpuContext& context, std::string_view step, F&& work)
    -> std::invoke_result_t<F&> {
  if (auto usable = detail::check_usable(context); !usable) return fail(std::move(usable.error()));
  detail::ErrorScopes scopes(context);
  auto result = work();
  if (auto caught = scopes.close()) return fail(Error::gpu(text::cat(step, " failed: ", *caught)));
  return result;
}

// One compute dispatch of a pass: the pipeline, its group 0, the grid.
struct Dispatch {
  WGPUComputePipeline pipeline = nullptr;
  const GpuBindGroup* group = nullptr;
  Grid grid;
};

// What run_command_step's recorder may put in its command buffer.
class CommandRecorder {
 public:
  explicit CommandRecorder(WGPUCommandEncoder encoder) noexcept : encoder_(encoder) {}
  // One compute pass (no label, no timestamps) running the dispatches in
  // order.
  void compute_pass(std::initializer_list<Dispatch> dispatches);
  // A buffer-to-buffer copy of `size` bytes (whole 4-byte words).
  void copy_buffer(const GpuBuffer& source, std::uint64_t source_offset,
                   const GpuBuffer& destination, std::uint64_t destination_offset,
                   std::uint64_t size);

 private:
  WGPUCommandEncoder encoder_;
};

// The step "a gpu command": records one command buffer with `record`,
// submits it and waits until it has completed. Result, first match wins: a
// device error caught by the scopes ("a gpu command failed: {error}"), a
// failed wait ("waiting for the GPU failed: {error}"), a stored uncaptured
// device error ("the gpu device reported: {text}"), else success.
Status run_command_step(const GpuContext& context,
                        const std::function<void(CommandRecorder&)>& record);

// Maps bytes [0, 4 * count) of the read-back buffer `staging`, copies them to
// `destination` and unmaps the buffer. The caller guarantees that 4 * count
// does not exceed the staging buffer's size and that `destination` holds
// 4 * count bytes (u32 words, or any record made of them).
Status read_back_buffer(const GpuContext& context, const GpuBuffer& staging, void* destination,
                        std::uint64_t count);

}  // namespace tarnvelde::backend::gpu

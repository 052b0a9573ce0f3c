/*
 * Creates, fills, binds and releases the buffers that GPU compute passes work on. Storage and
 * readback buffers are checked against the adapter's limits and for a usable context before the
 * device is asked for anything, and they report failure as a Result. Uniform buffers, queue writes
 * and bind groups report no error: outside the process that created the context they return an
 * empty object or do nothing. Built without wgpu, the same functions fail with one fixed text,
 * return empty objects or do nothing.
 */
#include "backend/gpu/buffers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "backend/gpu/library.hpp"
#include "error/internal.hpp"

#if TARNVELDE_HAVE_WGPU
#include "backend/gpu/wgpu_api.hpp"
#endif

namespace tarnvelde::backend::gpu {

// A storage buffer has to satisfy two limits, that on one binding and that on the buffer itself,
// and the binding limit is reported first when both are exceeded. A size equal to a limit passes.
Status check_storage_size(const GpuLimits& limits, std::string_view label, std::uint64_t size) {
  if (size > limits.storage_binding)
    return fail(Error::invalid_data(
        "data", text::cat("the ", label, " buffer (", size, " bytes) exceeds the ", kBackendName,
                          " adapter's storage binding limit (", limits.storage_binding,
                          " bytes)")));
  if (size > limits.buffer)
    return fail(Error::invalid_data(
        "data", text::cat("the ", label, " buffer (", size, " bytes) exceeds the ", kBackendName,
                          " adapter's buffer limit (", limits.buffer, " bytes)")));
  return {};
}

// A readback buffer is mapped and copied into but not bound to a shader, so the storage binding
// limit does not apply to it.
Status check_readback_size(const GpuLimits& limits, std::string_view label, std::uint64_t size) {
  if (size > limits.buffer)
    return fail(Error::invalid_data(
        "data", text::cat("the ", label, " readback (", size, " bytes) exceeds the ", kBackendName,
                          " adapter's buffer limit (", limits.buffer, " bytes)")));
  return {};
}

#if TARNVELDE_HAVE_WGPU

namespace {

// The size asked for is kept in the returned GpuBuffer, where write_buffer takes its bounds from.
// With `mapped` true the buffer starts out mapped, and the caller must unmap it before the GPU can
// use it.
Result<GpuBuffer> make_buffer(const GpuContext& context, std::string_view label,
                              WGPUBufferUsage usage, std::uint64_t size, bool mapped) {
  WGPUBufferDescriptor desc{};
  desc.label = wgpu_text(label);
  desc.usage = usage;
  desc.size = size;
  desc.mappedAtCreation = mapped ? 1 : 0;
  WGPUBuffer handle = wgpu_api().wgpuDeviceCreateBuffer(context.device, &desc);
  if (!handle) return fail(Error::gpu(text::cat("creating the ", label, " buffer failed")));
  return GpuBuffer(handle, size);
}

}  // namespace

// The handle is forgotten in either case but released only when gpu_objects_owned_here() agrees.
// Clearing it makes a second reset a no-op.
void GpuBuffer::reset() noexcept {
  if (handle_ && gpu_objects_owned_here()) wgpu_api().wgpuBufferRelease(handle_);
  handle_ = nullptr;
  size_ = 0;
}

void GpuBindGroup::reset() noexcept {
  if (handle_ && gpu_objects_owned_here()) wgpu_api().wgpuBindGroupRelease(handle_);
  handle_ = nullptr;
}

Result<GpuBuffer> upload_buffer(const GpuContext& context, std::string_view label,
                                std::span<const std::byte> bytes) {
  // WebGPU writes and maps whole 4-byte words: the data is padded with zeros
  // on the host to a word multiple, and to at least 16 bytes.
  const std::uint64_t n = bytes.size();
  // 17 bytes become 20, while 5 bytes round to 8 and are then raised to 16, as are 0 bytes. The
  // limits are checked against this padded size, not against n.
  const std::uint64_t size = std::max<std::uint64_t>(16, (n + 3) / 4 * 4);
  if (auto ok = check_storage_size(context.limits, label, size); !ok) return fail(ok.error());
  if (auto ok = detail::check_usable(context); !ok) return fail(ok.error());
  const WgpuApi& api = wgpu_api();
  // From 16 bytes on, the data is copied straight into memory mapped at creation. That needs no
  // CopyDst usage, so a buffer from this branch cannot be a target of write_buffer later.
  if (n >= 16) {
    auto buffer = make_buffer(context, label, WGPUBufferUsage_Storage, size, true);
    if (!buffer) return buffer;
    if (void* mapped = api.wgpuBufferGetMappedRange(buffer->get(), 0, size)) {
      std::memcpy(mapped, bytes.data(), n);
      // Clears the 0 to 3 padding bytes after the data; for n = 17 they are bytes 17 to 19.
      std::memset(static_cast<std::byte*>(mapped) + n, 0, size - n);
    }
    // Unmapping hands the contents to the GPU and ends the life of the mapped pointer.
    api.wgpuBufferUnmap(buffer->get());
    return buffer;
  }
  // Short data: a queued write of the whole padded 16 bytes.
  auto buffer = make_buffer(context, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, 16,
                            false);
  if (!buffer) return buffer;
  std::array<std::byte, 16> padded{};
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(padded.data(), bytes.data(), n);
  // The queue takes its own copy of the bytes during the call, so the local array may go out of
  // scope afterwards.
  api.wgpuQueueWriteBuffer(context.queue, buffer->get(), 0, padded.data(), padded.size());
  return buffer;
}

// The size is used as given, without the padding upload_buffer applies. CopyDst lets write_buffer
// fill the buffer; `copy_source` has to be true if its contents are to be copied out, for example
// into a readback buffer.
Result<GpuBuffer> create_storage_buffer(const GpuContext& context, std::string_view label,
                                        std::uint64_t size, bool copy_source) {
  if (auto ok = check_storage_size(context.limits, label, size); !ok) return fail(ok.error());
  if (auto ok = detail::check_usable(context); !ok) return fail(ok.error());
  WGPUBufferUsage usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  if (copy_source) usage |= WGPUBufferUsage_CopySrc;
  return make_buffer(context, label, usage, size, false);
}

Result<GpuBuffer> create_readback_buffer(const GpuContext& context, std::string_view label,
                                         std::uint64_t size) {
  if (auto ok = check_readback_size(context.limits, label, size); !ok) return fail(ok.error());
  if (auto ok = detail::check_usable(context); !ok) return fail(ok.error());
  // WebGPU lets MapRead be combined with CopyDst only, so shader results reach this buffer by a
  // copy from a storage buffer.
  return make_buffer(context, label, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size,
                     false);
}

// Failure shows only as an empty GpuBuffer, so the caller has to test the result: write_buffer and
// bind_buffers assert that they are given a real one.
GpuBuffer create_uniform_buffer(const GpuContext& context, std::string_view label,
                                std::uint64_t size) {
  if (!context.in_creating_process()) return {};
  auto buffer = make_buffer(context, label, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                            size, false);
  return buffer ? std::move(*buffer) : GpuBuffer();
}

void write_buffer(const GpuContext& context, const GpuBuffer& buffer, std::uint64_t offset,
                  std::span<const std::byte> bytes) {
  // Checked ahead of the process test, so a misaligned write is caught even where the write itself
  // would be skipped.
  TARNVELDE_ASSERT(offset % 4 == 0 && bytes.size() % 4 == 0,
                   "GPU queue writes must cover whole 4-byte words");
  // With no bytes to write the buffer is not looked at, so an empty one is accepted here.
  if (!context.in_creating_process() || bytes.empty()) return;
  // In a 16-byte buffer, 8 bytes at offset 8 just fit, while 12 bytes there do not.
  TARNVELDE_ASSERT(buffer && offset + bytes.size() <= buffer.size(),
                   "a GPU queue write must lie within its buffer");
  wgpu_api().wgpuQueueWriteBuffer(context.queue, buffer.get(), offset, bytes.data(), bytes.size());
}

// A buffer's position in the list becomes its binding number in group 0, so the order must match
// the shader's declarations.
GpuBindGroup bind_buffers(const GpuContext& context, WGPUComputePipeline pipeline,
                          std::initializer_list<const GpuBuffer*> buffers) {
  TARNVELDE_ASSERT(buffers.size() <= 8, "a GPU bind group takes at most 8 buffers");
  if (!context.in_creating_process()) return {};
  TARNVELDE_ASSERT(pipeline != nullptr, "a GPU bind group needs a pipeline");
  const WgpuApi& api = wgpu_api();
  std::array<WGPUBindGroupEntry, 8> entries{};
  std::uint32_t i = 0;
  for (const GpuBuffer* b : buffers) {
    TARNVELDE_ASSERT(b != nullptr && *b, "a GPU bind group entry needs a buffer");
    entries[i].binding = i;
    entries[i].buffer = b->get();
    entries[i].offset = 0;
    // Binds from offset 0 to the buffer's end, including padding upload_buffer added.
    entries[i].size = WGPU_WHOLE_SIZE;
    ++i;
  }
  WGPUBindGroupLayout layout = api.wgpuComputePipelineGetBindGroupLayout(pipeline, 0);
  WGPUBindGroupDescriptor desc{};
  desc.layout = layout;
  desc.entryCount = i;
  desc.entries = entries.data();
  GpuBindGroup group(api.wgpuDeviceCreateBindGroup(context.device, &desc));
  // The layout getter returned a reference owned here; the bind group does not depend on it, so it
  // is dropped once the group has been made.
  if (layout) api.wgpuBindGroupLayoutRelease(layout);
  return group;
}

#else  // no wgpu headers: no context can exist, so nothing here is reached

// There is no library to release through in this build, so only the fields are cleared.
void GpuBuffer::reset() noexcept {
  handle_ = nullptr;
  size_ = 0;
}
void GpuBindGroup::reset() noexcept { handle_ = nullptr; }

Result<GpuBuffer> upload_buffer(const GpuContext&, std::string_view, std::span<const std::byte>) {
  return fail(Error::gpu(kNoAdapterText));
}
Result<GpuBuffer> create_storage_buffer(const GpuContext&, std::string_view, std::uint64_t, bool) {
  return fail(Error::gpu(kNoAdapterText));
}
Result<GpuBuffer> create_readback_buffer(const GpuContext&, std::string_view, std::uint64_t) {
  return fail(Error::gpu(kNoAdapterText));
}
// Returns an empty buffer rather than an error, as the wgpu build does when creation fails.
GpuBuffer create_uniform_buffer(const GpuContext&, std::string_view, std::uint64_t) { return {}; }
void write_buffer(const GpuContext&, const GpuBuffer&, std::uint64_t, std::span<const std::byte>) {}
GpuBindGroup bind_buffers(const GpuContext&, WGPUComputePipeline,
                          std::initializer_list<const GpuBuffer*>) {
  return {};
}

#endif

}  // namespace tarnvelde::backend::gpu

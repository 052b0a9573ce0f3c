// Error-scoped steps, command submission and mapped read-back.

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/device_errors.hpp"
#include "backend/gpu/library.hpp"
#include "error/internal.hpp"

#if TARNVELDE_HAVE_WGPU
#include "backend/gpu/wgpu_api.hpp"
#endif

namespace tarnvelde::backend::gpu {

namespace detail {
// Has to come before any lock is taken: a forked child can inherit a mutex held by a thread that
// does not exist there, and would wait forever.
Status check_usable(const GpuContext& context) {
  if (!context.in_creating_process()) return fail(Error::gpu(std::string(kForkedChildText)));
  return {};
}
}  // namespace detail

#if TARNVELDE_HAVE_WGPU

namespace {

// One popped scope's outcome, filled by the interface's callback.
struct ScopeOutcome {
  // The other two fields are plain, so they are written before the release store to `done` and
  // read only after an acquire load sees it.
  std::atomic<bool> done{false};
  bool caught = false;
  std::string message;
};

void on_scope_popped(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message,
                     void* userdata, void*) {
  auto* out = static_cast<ScopeOutcome*>(userdata);
  // No exception may pass through the C interface that calls this, and `done` must be set on every
  // path because the waiter has no time limit.
  try {
    if (status != WGPUPopErrorScopeStatus_Success) {
      out->caught = true;
      out->message = std::string(wgpu_view(message));
      if (out->message.empty()) out->message = "the error scope could not be closed";
    } else if (type != WGPUErrorType_NoError) {
      out->caught = true;
      out->message = std::string(wgpu_view(message));
    }
  } catch (...) {
    // If the message cannot be copied the error still counts, with an empty text.
    out->caught = true;
    out->message.clear();
  }
  out->done.store(true, std::memory_order_release);
}

// Waits, letting the interface run its callbacks, until `done` is set.
void wait_for(const GpuContext& context, const std::atomic<bool>& done) {
  const WgpuApi& api = wgpu_api();
  while (!done.load(std::memory_order_acquire)) {
    // The callbacks waited for are registered to run inside this call, so without it `done` might
    // not be set.
    api.wgpuInstanceProcessEvents(context.instance);
    if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

}  // namespace

namespace detail {

// wgpu-native offers scopes for out-of-memory and validation errors only (it
// refuses the internal-error filter), so an internal error reaches the
// uncaptured-error handler and fails the next command step through
// first_device_error.
constexpr WGPUErrorFilter kScopes[] = {WGPUErrorFilter_OutOfMemory, WGPUErrorFilter_Validation};

// Error scopes form one stack per device, so threads must not interleave their pushes and pops.
// The mutex is recursive because run_command_step holds it while its ErrorScopes lock it again.
std::recursive_mutex& step_mutex() {
  static auto* m = new std::recursive_mutex;  // never destroyed
  return *m;
}

// The lock taken here is held until close(), which must therefore run on the same thread.
ErrorScopes::ErrorScopes(const GpuContext& context) : context_(&context) {
  step_mutex().lock();
  const WgpuApi& api = wgpu_api();
  for (WGPUErrorFilter filter : kScopes) api.wgpuDevicePushErrorScope(context.device, filter);
}

ErrorScopes::~ErrorScopes() {
  // Reached when an exception or early return skips close(); the scopes are still popped and the
  // lock freed, but a caught error is dropped.
  if (open_) (void)close();
}

std::optional<std::string> ErrorScopes::close() {
  // Cleared first so that the destructor does not pop the scopes a second time.
  open_ = false;
  const WgpuApi& api = wgpu_api();
  // Innermost first: validation, then out-of-memory; the first caught error
  // in that order is reported.
  std::optional<std::string> first;
  // Both scopes are popped even after an error was found, or the device's stack would keep one for
  // the next step.
  for (std::size_t i = 0; i < std::size(kScopes); ++i) {
    ScopeOutcome outcome;
    WGPUPopErrorScopeCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = on_scope_popped;
    info.userdata1 = &outcome;
    api.wgpuDevicePopErrorScope(context_->device, info);
    // The callback writes into `outcome` on this stack frame, so the loop cannot go on before it
    // has run.
    wait_for(*context_, outcome.done);
    if (outcome.caught && !first) {
      try {
        first = std::move(outcome.message);
      } catch (...) {
      }
    }
  }
  step_mutex().unlock();
  return first;
}

}  // namespace detail

void CommandRecorder::compute_pass(std::initializer_list<Dispatch> dispatches) {
  const WgpuApi& api = wgpu_api();
  // The whole list is checked before the pass is opened. The dispatches then share one pass in
  // list order, and a later one sees what an earlier one wrote.
  for (const Dispatch& d : dispatches)
    TARNVELDE_ASSERT(d.pipeline != nullptr && d.group != nullptr && *d.group,
                     "a GPU dispatch needs a pipeline and a bind group");
  WGPUComputePassEncoder pass = api.wgpuCommandEncoderBeginComputePass(encoder_, nullptr);
  for (const Dispatch& d : dispatches) {
    api.wgpuComputePassEncoderSetPipeline(pass, d.pipeline);
    api.wgpuComputePassEncoderSetBindGroup(pass, 0, d.group->get(), 0, nullptr);
    api.wgpuComputePassEncoderDispatchWorkgroups(pass, d.grid.x, d.grid.y, d.grid.z);
  }
  api.wgpuComputePassEncoderEnd(pass);
  api.wgpuComputePassEncoderRelease(pass);
}

void CommandRecorder::copy_buffer(const GpuBuffer& source, std::uint64_t source_offset,
                                  const GpuBuffer& destination, std::uint64_t destination_offset,
                                  std::uint64_t size) {
  TARNVELDE_ASSERT(source && destination, "a GPU buffer copy needs two buffers");
  wgpu_api().wgpuCommandEncoderCopyBufferToBuffer(encoder_, source.get(), source_offset,
                                                  destination.get(), destination_offset, size);
}

// Records and submits in two separate pairs of scopes, and returns only after the GPU has
// finished. Callers may thus reuse or read the buffers as soon as it succeeds.
Status run_command_step(const GpuContext& context,
                        const std::function<void(CommandRecorder&)>& record) {
  if (auto usable = detail::check_usable(context); !usable) return usable;
  const WgpuApi& api = wgpu_api();
  auto failed = [](const std::string& caught) {
    return fail(Error::gpu(text::cat("a ", kBackendName, " command failed: ", caught)));
  };
  // Held across both pairs, so no other thread's step falls between recording and submission.
  std::lock_guard<std::recursive_mutex> step(detail::step_mutex());
  // wgpu-native aborts the process when an invalid command buffer is
  // submitted, so recording is checked in scopes of its own first and a
  // command that failed to record is never submitted.
  WGPUCommandBuffer commands = nullptr;
  {
    detail::ErrorScopes recording(context);
    WGPUCommandEncoder encoder = api.wgpuDeviceCreateCommandEncoder(context.device, nullptr);
    {
      CommandRecorder recorder(encoder);
      try {
        record(recorder);
      } catch (...) {
        // The encoder is released by hand; `recording` closes its scopes while the exception
        // leaves the block.
        api.wgpuCommandEncoderRelease(encoder);
        throw;
      }
    }
    commands = api.wgpuCommandEncoderFinish(encoder, nullptr);
    api.wgpuCommandEncoderRelease(encoder);
    if (auto caught = recording.close()) {
      // Finishing may return a handle even when recording failed, and it has to be released
      // without being submitted.
      if (commands) api.wgpuCommandBufferRelease(commands);
      return failed(*caught);
    }
  }
  {
    detail::ErrorScopes submitting(context);
    // The index lets the poll below wait for this submission in particular. Polling before close()
    // keeps the errors of the running command within these scopes.
    const WGPUSubmissionIndex index = api.wgpuQueueSubmitForIndex(context.queue, 1, &commands);
    api.wgpuCommandBufferRelease(commands);
    // Waits until this submission has completed. wgpu-native reports no
    // failed wait through the return value (it tells whether the queue is
    // empty).
    (void)api.wgpuDevicePoll(context.device, 1, &index);
    if (auto caught = submitting.close()) return failed(*caught);
  }
  // Asked even when both pairs caught nothing, since an internal error passes them by.
  if (auto device_error = first_device_error())
    return fail(Error::gpu(text::cat("the ", kBackendName, " device reported: ", *device_error)));
  return {};
}

namespace {

// The mapping's outcome, sent by the completion callback (possibly on
// another thread that polls the device).
struct MapOutcome {
  std::atomic<bool> done{false};
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  std::string message;
};

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  auto* out = static_cast<MapOutcome*>(userdata);
  // Stored outside the try block, so the status survives a message that cannot be copied.
  out->status = status;
  try {
    out->message = std::string(wgpu_view(message));
  } catch (...) {
    out->message.clear();
  }
  out->done.store(true, std::memory_order_release);
}

}  // namespace

// `count` is in 4-byte words, so `destination` needs room for 4 x count bytes. The commands that
// fill `staging` must have been submitted before.
Status read_back_buffer(const GpuContext& context, const GpuBuffer& staging, void* destination,
                        std::uint64_t count) {
  if (auto usable = detail::check_usable(context); !usable) return usable;
  if (count == 0) return {};
  TARNVELDE_ASSERT(staging && 4 * count <= staging.size(),
                   "a GPU read-back must lie within its staging buffer");
  const WgpuApi& api = wgpu_api();
  const std::size_t bytes = static_cast<std::size_t>(count) * 4;
  MapOutcome outcome;
  WGPUBufferMapCallbackInfo info{};
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.callback = on_mapped;
  info.userdata1 = &outcome;
  api.wgpuBufferMapAsync(staging.get(), WGPUMapMode_Read, 0, bytes, info);
  // Polling drives the device and processing events runs the callback. `outcome` lives on this
  // stack, so leaving the loop early would give the callback a dead address.
  while (!outcome.done.load(std::memory_order_acquire)) {
    (void)api.wgpuDevicePoll(context.device, 1, nullptr);
    api.wgpuInstanceProcessEvents(context.instance);
    if (!outcome.done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  if (outcome.status == WGPUMapAsyncStatus_CallbackCancelled)
    return fail(Error::gpu("mapping a GPU buffer was abandoned"));
  if (outcome.status != WGPUMapAsyncStatus_Success)
    return fail(Error::gpu(text::cat("mapping a GPU buffer failed: ", outcome.message)));
  const void* view = api.wgpuBufferGetConstMappedRange(staging.get(), 0, bytes);
  if (view == nullptr) {
    // Unmapped on this path too: a pooled set is used again, and a buffer that is still mapped
    // cannot be the target of a submitted copy.
    api.wgpuBufferUnmap(staging.get());
    return fail(Error::gpu("reading a GPU buffer failed: the mapped range is not available"));
  }
  std::memcpy(destination, view, bytes);
  api.wgpuBufferUnmap(staging.get());
  return {};
}

#else  // no wgpu headers: no context can exist, so nothing here is reached

namespace detail {
// Without the headers there is no scope to push, so no lock is taken and close() has nothing to
// report.
ErrorScopes::ErrorScopes(const GpuContext& context) : context_(&context) {}
ErrorScopes::~ErrorScopes() = default;
std::optional<std::string> ErrorScopes::close() {
  open_ = false;
  return std::nullopt;
}
}  // namespace detail

void CommandRecorder::compute_pass(std::initializer_list<Dispatch>) {}
void CommandRecorder::copy_buffer(const GpuBuffer&, std::uint64_t, const GpuBuffer&, std::uint64_t,
                                  std::uint64_t) {}

// Fails without calling the recording function, so no recorder is ever needed in this build.
Status run_command_step(const GpuContext&, const std::function<void(CommandRecorder&)>&) {
  return fail(Error::gpu(kNoAdapterText));
}

Status read_back_buffer(const GpuContext&, const GpuBuffer&, void*, std::uint64_t) {
  return fail(Error::gpu(kNoAdapterText));
}

#endif

}  // namespace tarnvelde::backend::gpu

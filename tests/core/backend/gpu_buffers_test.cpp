/*
 * Checks the dispatch grid, the buffer size limits and the padding of uploads. The grid and limit
 * tests need no device, while the upload test is built only with wgpu and runs on the shared test
 * device. There, bytes go through upload_buffer into a storage buffer, a small kernel copies them
 * to a second one, and that one is copied to a read-back buffer the host can read. contents() does
 * this whole round trip, so the test compares what the device holds and not what the host meant to
 * send.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/device_errors.hpp"
#include "backend/gpu/kernels.hpp"
#if TARNVELDE_HAVE_WGPU
#include "backend/gpu/wgpu_api.hpp"
#endif
#include "backend/gpu_test_device.hpp"

namespace tarnvelde::backend::gpu {
namespace {

using testing::gpu_device;

using testing::text_of;

TEST(GpuDispatchGrid, CoversTheItemsWithinTheGroupLimit) {
  struct Case {
    std::uint32_t n;
    Grid grid;
  };
  // A group covers 64 items and a dimension holds at most 65535 groups, so one row ends at 65535 *
  // 64 = 4194240 items and the next item opens a second row. The largest count needs 67108864
  // groups, which is 1024 full rows and a part of another, hence 1025. Zero items still give one
  // group.
  const Case cases[] = {
      {0, {1, 1, 1}},         {1, {1, 1, 1}},           {64, {1, 1, 1}},
      {65, {2, 1, 1}},        {4194240, {65535, 1, 1}}, {4194241, {65535, 2, 1}},
      {0xFFFFFFFFu, {65535, 1025, 1}},
  };
  for (const Case& c : cases) {
    const Grid g = dispatch_grid(c.n);
    EXPECT_EQ(g, c.grid) << c.n << " -> (" << g.x << ", " << g.y << ", " << g.z << ")";
    // Every item lies inside the grid, numbered gid.y * GRID_X + gid.x.
    EXPECT_GE(std::uint64_t{g.y} * kGridX, std::uint64_t{c.n});
  }
}

TEST(GpuBufferLimits, RefusalsNameTheLimitThatWasExceeded) {
  // Each pair makes a different limit the tighter one, so the message shows which check refused
  // the size.
  const GpuLimits binding_smaller{.storage_binding = 1024, .buffer = 4096};
  const GpuLimits buffer_smaller{.storage_binding = 4096, .buffer = 2048};
  struct Case {
    const GpuLimits* limits;
    bool readback;
    std::uint64_t size;
    std::string expected;
  };
  // The limits are inclusive: a size equal to the limit passes and one byte more is refused.
  const Case cases[] = {
      {&binding_smaller, false, 1024, "ok"},
      {&binding_smaller, false, 1025,
       "invalid data: the rows buffer (1025 bytes) exceeds the gpu adapter's storage binding "
       "limit (1024 bytes)"},
      // Within the storage binding limit, above the buffer limit: the message
      // names the buffer limit.
      {&buffer_smaller, false, 2048, "ok"},
      {&buffer_smaller, false, 2049,
       "invalid data: the rows buffer (2049 bytes) exceeds the gpu adapter's buffer limit (2048 "
       "bytes)"},
      // Read-back buffers answer to the buffer limit alone.
      {&binding_smaller, true, 4096, "ok"},
      {&binding_smaller, true, 4097,
       "invalid data: the rows readback (4097 bytes) exceeds the gpu adapter's buffer limit "
       "(4096 bytes)"},
  };
  for (const Case& c : cases) {
    const Status s = c.readback ? check_readback_size(*c.limits, "rows", c.size)
                                : check_storage_size(*c.limits, "rows", c.size);
    EXPECT_EQ(text_of(s), c.expected) << c.size;
    if (!s) {
      EXPECT_EQ(s.error().kind(), Error::Kind::InvalidData);
    }
  }
}

TEST(GpuBufferLimits, ChecksComeBeforeAnyDeviceCall) {
  // A context without a device: only the size checks can answer.
  GpuContext fake;
  // With both limits at 64, a storage buffer that is too large breaks both, and the binding limit
  // is the one named.
  fake.limits = GpuLimits{.storage_binding = 64, .buffer = 64};
  std::vector<std::byte> data(65);
  // Upload sizes are rounded up to whole words before the check, so 65 bytes are reported as 68.
  // The two create functions below report the 65 they were given.
  EXPECT_EQ(text_of(upload_buffer(fake, "chain nodes", std::span<const std::byte>(data))),
            "invalid data: the chain nodes buffer (68 bytes) exceeds the gpu adapter's storage "
            "binding limit (64 bytes)");
  EXPECT_EQ(text_of(create_storage_buffer(fake, "partials", 65, false)),
            "invalid data: the partials buffer (65 bytes) exceeds the gpu adapter's storage "
            "binding limit (64 bytes)");
  EXPECT_EQ(text_of(create_readback_buffer(fake, "histogram", 65)),
            "invalid data: the histogram readback (65 bytes) exceeds the gpu adapter's buffer "
            "limit (64 bytes)");
}

#if TARNVELDE_HAVE_WGPU
// A kernel of the test's own that copies words from binding 0 (read-only
// storage) to binding 1, so data buffers can be read back.
WGPUComputePipeline copy_words_pipeline(const GpuContext& ctx) {
  // Built on the first call and kept for the rest of the process. Later calls return the same
  // pipeline whatever context they pass, so all callers must share one device.
  static WGPUComputePipeline pipeline = [&] {
    const WgpuApi& api = wgpu_api();
    // The arrayLength test is needed because a group runs 64 invocations: for 16 bytes, 4 of them
    // copy a word and the other 60 must do nothing. Only gid.x is used, so a copy has to fit in
    // one row of groups.
    constexpr std::string_view code = R"wgsl(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(64)
fn copy_words(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x < arrayLength(&dst)) { dst[gid.x] = src[gid.x]; }
}
)wgsl";
    WGPUShaderSourceWGSL wgsl{};
    wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
    wgsl.code = wgpu_text(code);
    WGPUShaderModuleDescriptor module_desc{};
    module_desc.nextInChain = &wgsl.chain;
    WGPUShaderModule module = api.wgpuDeviceCreateShaderModule(ctx.device, &module_desc);
    WGPUComputePipelineDescriptor desc{};
    desc.compute.module = module;
    desc.compute.entryPoint = wgpu_text("copy_words");
    WGPUComputePipeline p = api.wgpuDeviceCreateComputePipeline(ctx.device, &desc);
    // The pipeline keeps what it needs of the module, so this reference can be dropped as soon as
    // the pipeline has been created.
    api.wgpuShaderModuleRelease(module);
    return p;
  }();
  return pipeline;
}

// The first `bytes` bytes (whole words) of a storage buffer, read back
// through the copy kernel and a read-back buffer.
std::vector<std::uint8_t> contents(const GpuContext& ctx, const GpuBuffer& buffer,
                                   std::uint64_t bytes) {
  auto out_buffer = create_storage_buffer(ctx, "test copy", bytes, true);
  auto staging = create_readback_buffer(ctx, "test readback", bytes);
  EXPECT_TRUE(out_buffer && staging);
  // The order of the list gives the binding numbers: the source is binding 0 and the copy is
  // binding 1.
  GpuBindGroup group = bind_buffers(ctx, copy_words_pipeline(ctx), {&buffer, &*out_buffer});
  Status run = run_command_step(ctx, [&](CommandRecorder& rec) {
    rec.compute_pass({Dispatch{copy_words_pipeline(ctx), &group,
                               dispatch_grid(static_cast<std::uint32_t>(bytes / 4))}});
    // WebGPU does not let a storage buffer be mapped for reading, hence the extra copy. It must be
    // recorded after the pass that fills the source.
    rec.copy_buffer(*out_buffer, 0, *staging, 0, bytes);
  });
  EXPECT_TRUE(run) << text_of(run);
  std::vector<std::uint8_t> out(bytes);
  // The copy is sized in bytes, but the dispatch and this call take words: 20 bytes are 5 words.
  Status read = read_back_buffer(ctx, *staging, out.data(), bytes / 4);
  EXPECT_TRUE(read) << text_of(read);
  return out;
}

TEST(GpuUpload, ShortAndOddDataArePaddedWithZeros) {
  const GpuContext& ctx = gpu_device();
  struct Case {
    std::size_t n;
    std::uint64_t size;
  };
  // 15 bytes used to be a 15-byte queue write, which WebGPU refuses (writes
  // are whole words) outside any scope, disabling the device for good.
  const Case cases[] = {{0, 16}, {3, 16}, {15, 16}, {16, 16}, {17, 20}, {40, 40}};
  // Sizes are rounded up to a multiple of 4 and are at least 16: 17 gives 20, while 3 first gives
  // 4 and is then raised to 16.
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data(c.n);
    // The bytes start at 0xA0 and reach 0xC7 for the longest case, so none is zero and data can't
    // be mistaken for padding.
    for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto buffer = run_scoped_step(ctx, "uploading test data", [&] {
      return upload_buffer(ctx, "test data", std::span<const std::uint8_t>(data));
    });
    ASSERT_TRUE(buffer) << c.n << ": " << text_of(buffer);
    EXPECT_EQ(buffer->size(), c.size) << c.n;
    std::vector<std::uint8_t> expected(c.size, 0);
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // zero.
    if (c.n > 0) std::memcpy(expected.data(), data.data(), c.n);
    EXPECT_EQ(contents(ctx, *buffer, c.size), expected) << c.n;
  }
  // The streamed text is evaluated only when the check fails, so the optional is not dereferenced
  // while it is empty.
  EXPECT_FALSE(first_device_error()) << *first_device_error();
}

#endif  // TARNVELDE_HAVE_WGPU

}  // namespace
}  // namespace tarnvelde::backend::gpu

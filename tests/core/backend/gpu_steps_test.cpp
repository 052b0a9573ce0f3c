#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/device_errors.hpp"
#include "backend/gpu_test_device.hpp"

namespace tarnvelde::backend::gpu {
namespace {

using testing::gpu_device;

using testing::text_of;
bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// Tests that leave an uncaptured device error behind run in a fresh process
// (the error disables the device for the rest of the process).
class GpuFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(GpuScopedStep, ACaughtDeviceErrorFramesTheStepAndDropsTheResult) {
  const GpuContext& ctx = gpu_device();
  auto readback = create_readback_buffer(ctx, "test readback", 64);
  ASSERT_TRUE(readback);
  bool work_ran = false;
  // Binding a read-back buffer where the kernel wants storage and uniform
  // buffers is a validation error of the bind group.
  Result<int> r = run_scoped_step(ctx, "allocating test buffers", [&]() -> Result<int> {
    work_ran = true;
    GpuBindGroup group = bind_buffers(ctx, ctx.hist_merge, {&*readback, &*readback, &*readback});
    return 7;
  });
  EXPECT_TRUE(work_ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Gpu);
  EXPECT_TRUE(starts_with(r.error().to_string(),
                          "GPU backend error: allocating test buffers failed: Validation Error"))
      << r.error().to_string();
  EXPECT_FALSE(first_device_error());
}

TEST(GpuScopedStep, WithoutDeviceErrorsTheWorkDecides) {
  const GpuContext& ctx = gpu_device();
  Result<int> value = run_scoped_step(ctx, "a test step", []() -> Result<int> { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  Status own = run_scoped_step(ctx, "a test step", [&]() -> Status {
    auto huge = create_storage_buffer(ctx, "huge", ctx.limits.storage_binding + 1, false);
    if (!huge) return fail(huge.error());
    return {};
  });
  EXPECT_EQ(text_of(own), "invalid data: the huge buffer (" +
                              std::to_string(ctx.limits.storage_binding + 1) +
                              " bytes) exceeds the gpu adapter's storage binding limit (" +
                              std::to_string(ctx.limits.storage_binding) + " bytes)");
}

TEST(GpuCommandStep, ACaughtErrorNamesTheCommandStep) {
  const GpuContext& ctx = gpu_device();
  const std::vector<std::uint32_t> words(8, 1);
  auto data = upload_buffer(ctx, "test data", std::span<const std::uint32_t>(words));
  auto staging = create_readback_buffer(ctx, "test readback", 32);
  ASSERT_TRUE(data && staging);
  // A data buffer is storage only: copying out of it is a validation error.
  Status s = run_command_step(
      ctx, [&](CommandRecorder& rec) { rec.copy_buffer(*data, 0, *staging, 0, 32); });
  EXPECT_TRUE(starts_with(text_of(s), "GPU backend error: a gpu command failed: Validation Error"))
      << text_of(s);
  // The scopes caught it: the device stays usable.
  EXPECT_FALSE(first_device_error());
  auto work = create_storage_buffer(ctx, "test work", 32, true);
  ASSERT_TRUE(work);
  EXPECT_EQ(text_of(run_command_step(ctx, [&](CommandRecorder& rec) {
              rec.copy_buffer(*work, 0, *staging, 0, 32);
            })),
            "ok");
}

TEST(GpuReadBack, WordsComeBackAndTheBufferCanBeMappedAgain) {
  const GpuContext& ctx = gpu_device();
  auto work = create_storage_buffer(ctx, "test work", 16, true);
  auto staging = create_readback_buffer(ctx, "test readback", 16);
  ASSERT_TRUE(work && staging);
  for (std::uint32_t round = 0; round < 2; ++round) {
    const std::uint32_t words[4] = {round, 0xDEADBEEF, 0x3F800000, 0xFFFFFFFF};
    write_buffer(ctx, *work, 0, std::span<const std::uint32_t>(words));
    ASSERT_EQ(text_of(run_command_step(ctx, [&](CommandRecorder& rec) {
                rec.copy_buffer(*work, 0, *staging, 0, 16);
              })),
              "ok");
    std::uint32_t out[4] = {};
    ASSERT_EQ(text_of(read_back_buffer(ctx, *staging, out, 3)), "ok");
    EXPECT_EQ(out[0], round);
    EXPECT_EQ(out[1], 0xDEADBEEFu);
    EXPECT_EQ(out[2], 0x3F800000u);
    EXPECT_EQ(out[3], 0u) << "only the requested words are copied";
  }
}

// The bodies of the fresh-process tests print their outcomes in brackets on
// stderr and exit with 0.
[[noreturn]] void map_a_storage_buffer() {
  const GpuContext& ctx = gpu_device();
  auto work = create_storage_buffer(ctx, "test work", 16, true);
  std::uint32_t out[4];
  std::fprintf(stderr, "[%s]\n", text_of(read_back_buffer(ctx, *work, out, 4)).c_str());
  std::fprintf(stderr, "[first device error: %s]\n", first_device_error().value_or("none").c_str());
  std::exit(0);
}

[[noreturn]] void commands_after_an_uncaptured_error() {
  const GpuContext& ctx = gpu_device();
  auto staging = create_readback_buffer(ctx, "test readback", 16);
  auto work = create_storage_buffer(ctx, "test work", 16, true);
  const std::uint32_t words[4] = {1, 2, 3, 4};
  auto data = upload_buffer(ctx, "test data", std::span<const std::uint32_t>(words));
  // A queue write lies outside any scope; into a data buffer (storage only)
  // it is a validation error that only the uncaptured-error handler sees.
  write_buffer(ctx, *data, 0, std::span<const std::uint32_t>(words));
  // Both commands are valid themselves.
  for (int i = 0; i < 2; ++i) {
    const Status s = run_command_step(
        ctx, [&](CommandRecorder& rec) { rec.copy_buffer(*work, 0, *staging, 0, 16); });
    std::fprintf(stderr, "[%s]\n", text_of(s).c_str());
  }
  std::exit(0);
}

[[noreturn]] void record_two_uncaptured_errors() {
  record_uncaptured_gpu_error(UncapturedErrorKind::OutOfMemory, "ignored description");
  record_uncaptured_gpu_error(UncapturedErrorKind::Validation, "a later error");
  std::fprintf(stderr, "[%s]\n", first_device_error().value_or("none").c_str());
  std::exit(0);
}

TEST_F(GpuFreshProcess, MappingABufferThatCannotBeMappedFails) {
  EXPECT_EXIT(map_a_storage_buffer(), ::testing::ExitedWithCode(0),
              "\\[GPU backend error: mapping a GPU buffer failed: Validation Error(.|\n)*\\]\n"
              // The mapping is not inside a scope: the device error is kept.
              "\\[first device error: Validation Error");
}

TEST_F(GpuFreshProcess, AnUncapturedErrorFailsEveryLaterCommand) {
  EXPECT_EXIT(commands_after_an_uncaptured_error(), ::testing::ExitedWithCode(0),
              "\\[GPU backend error: the gpu device reported: Validation Error(.|\n)*\\]\n"
              "\\[GPU backend error: the gpu device reported: Validation Error");
}

TEST_F(GpuFreshProcess, OnlyTheFirstUncapturedErrorIsKept) {
  EXPECT_EXIT(record_two_uncaptured_errors(), ::testing::ExitedWithCode(0),
              "\\[Out of Memory\\]");
}

}  // namespace
}  // namespace tarnvelde::backend::gpu

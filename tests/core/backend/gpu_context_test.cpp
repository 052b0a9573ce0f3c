#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "backend/gpu/device_errors.hpp"
#include "backend/gpu/kernel_compile.hpp"
#include "backend/gpu/queries.hpp"
#if TARNVELDE_HAVE_WGPU
#include "backend/gpu/wgpu_api.hpp"
#endif
#include "backend/gpu_test_device.hpp"

namespace tarnvelde::backend::gpu {
namespace {

using testing::gpu_device;

TEST(GpuContext, CreatedOnceOnLavapipe) {
  const GpuContext& ctx = gpu_device();
  EXPECT_NE(ctx.adapter_name.find("llvmpipe"), std::string::npos) << ctx.adapter_name;
  EXPECT_TRUE(ctx.device && ctx.queue);
  EXPECT_TRUE(ctx.hist_gather && ctx.hist_scatter && ctx.hist_merge && ctx.forest_predict);
  EXPECT_GE(ctx.limits.storage_binding, 16u);
  EXPECT_GE(ctx.limits.buffer, 16u);
  EXPECT_GE(ctx.limits.workgroups_per_dimension, 65535u);
  EXPECT_GE(ctx.limits.workgroup_storage, 4096u);
  EXPECT_GE(ctx.limits.invocations_per_workgroup, 256u);
  EXPECT_EQ(*GpuContext::global(), &ctx);
  EXPECT_FALSE(GpuContext::global_failure());
  EXPECT_EQ(gpu_available(), !ctx.probe_failure);
  EXPECT_EQ(gpu_device_name(), ctx.adapter_name);
}

TEST(GpuContext, AKernelThatDoesNotCompileNamesTheStepAndTheAdapter) {
  const GpuContext& ctx = gpu_device();
  KernelSources sources = built_in_kernel_sources();
  auto good = compile_kernels(ctx, sources);
  ASSERT_TRUE(good) << good.error();
  release_kernels(*good);
  sources.hist_merge = "fn hist_merge() { let x: u32 = WINDOW_BINS + ; }";
  auto bad = compile_kernels(ctx, sources);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("compiling the gpu kernels failed: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with(" (" + ctx.adapter_name + ")")) << bad.error();
  EXPECT_FALSE(first_device_error());
}

// --- fresh processes: the context is created once per process --------------

class GpuContextFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Keeps this process's Vulkan drivers loaded until it exits, as a created
// context does. Mesa's drivers keep what they work out once per load in
// globals of their own and never free it (lavapipe on AMD Zen processors:
// the CPUs of each L3 cache, 128 bytes a cache). A context whose creation
// fails releases its instance, and with it the Vulkan loader unloads every
// driver and layer; the leak check at exit then finds those blocks with no
// reference left, made by code in no loaded module, which no suppression can
// tell from a leak of ours. An instance of the test's own, with the
// backends a context uses by default and never released, keeps the loader
// holding whatever drivers and layers the environment names; the leak check
// stays whole.
void hold_gpu_drivers() {
#if TARNVELDE_HAVE_WGPU
  auto api = load_wgpu_api();
  if (!api) return;
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_Metal | WGPUInstanceBackend_DX12;
  extras.flags = WGPUInstanceFlag_Default | WGPUInstanceFlag_WithEnv;
  WGPUInstanceDescriptor desc{};
  desc.nextInChain = &extras.chain;
  static const WGPUInstance held = (*api)->wgpuCreateInstance(&desc);
  (void)held;
#endif
}

// Prints what the process's context and the two queries say, twice (a
// failure is kept, never retried), and exits with 0.
[[noreturn]] void report_context() {
  hold_gpu_drivers();
  for (int i = 0; i < 2; ++i) {
    auto ctx = GpuContext::global();
    if (ctx)
      std::fprintf(stderr, "[adapter: %s]\n", (*ctx)->adapter_name.c_str());
    else
      std::fprintf(stderr, "[%s]\n", ctx.error().to_string().c_str());
    std::fprintf(stderr, "[available: %d, name: %s]\n", gpu_available() ? 1 : 0,
                 gpu_device_name().value_or("none").c_str());
    // Whatever the variable says now, the first outcome stays.
    ::setenv("GPU_ADAPTER_NAME", "", 1);
  }
  std::exit(0);
}

[[noreturn]] void report_with_adapter_name(const char* value) {
  ::setenv("GPU_ADAPTER_NAME", value, 1);
  report_context();
}

[[noreturn]] void report_without_drivers() {
  // The Vulkan loader finds no driver.
  ::setenv("VK_ICD_FILENAMES", "/nonexistent/tarnvelde_icd.json", 1);
  ::setenv("VK_DRIVER_FILES", "/nonexistent/tarnvelde_icd.json", 1);
  ::setenv("GPU_ADAPTER_NAME", "llvmpipe", 1);
  report_context();
}

TEST_F(GpuContextFreshProcess, AdapterNameVariable) {
  struct Case {
    const char* value;
    const char* expected;  // regular expression over the report
  };
  const Case cases[] = {
      {"", "\\[adapter: llvmpipe"},          // the first enumerated adapter
      {"LLVMPipe", "\\[adapter: llvmpipe"},  // case-insensitive substring
      {"\xff\xfe", "\\[adapter: llvmpipe"},  // not UTF-8: as if unset
      {"No Such GPU",
       "\\[GPU backend error: no gpu adapter matches GPU_ADAPTER_NAME=no such gpu\\]\n"
       "\\[available: 0, name: none\\]\n"
       "\\[GPU backend error: no gpu adapter matches GPU_ADAPTER_NAME=no such gpu\\]"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(report_with_adapter_name(c.value), ::testing::ExitedWithCode(0), c.expected)
        << c.value;
}

TEST_F(GpuContextFreshProcess, NoDriverMeansNoAdapter) {
  EXPECT_EXIT(report_without_drivers(), ::testing::ExitedWithCode(0),
              "\\[GPU backend error: no gpu adapter found \\(no Vulkan, Metal, or DirectX 12 "
              "driver\\)\\]\n\\[available: 0, name: none\\]\n"
              "\\[GPU backend error: no gpu adapter found");
}

[[noreturn]] void concurrent_first_users() {
  std::vector<const GpuContext*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = GpuContext::global().value_or(nullptr); });
  for (auto& t : threads) t.join();
  bool same = seen[0] != nullptr;
  for (const GpuContext* p : seen) same = same && p == seen[0];
  std::fprintf(stderr, "[one context: %d]\n", same ? 1 : 0);
  std::exit(0);
}

TEST_F(GpuContextFreshProcess, ConcurrentFirstUsersShareOneCreation) {
  EXPECT_EXIT(concurrent_first_users(), ::testing::ExitedWithCode(0), "\\[one context: 1\\]");
}

// --- forked children ---------------------------------------------------------

// Runs `child` in a forked child and returns what it wrote to the pipe; a
// child that does not finish within 30 s is killed and reported as hung.
template <class F>
std::string in_forked_child(F&& child) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = child();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      out = "the child hung";
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

using testing::text_of;

// What GPU use gives in a child holding the parent's context.
std::string gpu_use_in_child(const GpuContext& parent) {
  std::string out = text_of(GpuContext::global());
  out += "|" + std::to_string(gpu_available()) + "|" + gpu_device_name().value_or("none");
  const std::uint32_t words[4] = {1, 2, 3, 4};
  out += "|" + text_of(upload_buffer(parent, "rows", std::span<const std::uint32_t>(words)));
  out += "|" + text_of(create_storage_buffer(parent, "rows", 16, false));
  out += "|" + text_of(run_scoped_step(parent, "a step", []() -> Status { return {}; }));
  out += "|" + text_of(run_command_step(parent, [](CommandRecorder&) {}));
  return out;
}

const std::string kChildRefusal = "GPU backend error: the GPU context is not available in a forked child";

TEST(GpuForkedChild, FailsCleanlyWithTheHook) {
  const GpuContext& ctx = gpu_device();
  const std::string report = in_forked_child([&] {
    mark_gpu_unavailable_in_forked_child();  // what the Python fork hook does
    return gpu_use_in_child(ctx);
  });
  const std::string r = kChildRefusal;
  EXPECT_EQ(report, r + "|0|none|" + r + "|" + r + "|" + r + "|" + r);
}

TEST(GpuForkedChild, FailsCleanlyWithoutTheHook) {
  const GpuContext& ctx = gpu_device();
  const std::string report = in_forked_child([&] { return gpu_use_in_child(ctx); });
  const std::string r = kChildRefusal;
  EXPECT_EQ(report, r + "|0|none|" + r + "|" + r + "|" + r + "|" + r);
}

TEST(GpuForkedChild, TheParentKeepsItsContext) {
  const GpuContext& ctx = gpu_device();
  (void)in_forked_child([] {
    mark_gpu_unavailable_in_forked_child();
    return std::string();
  });
  EXPECT_EQ(text_of(run_command_step(ctx, [](CommandRecorder&) {})), "ok");
  EXPECT_EQ(*GpuContext::global(), &ctx);
}

}  // namespace
}  // namespace tarnvelde::backend::gpu

/*
 * Checks three pieces of plain host logic: which adapter is chosen by name or by rank, which paths
 * are tried for the wgpu library, and how UTF-8 text is lower-cased. No device is opened, since
 * adapter() builds hand-made descriptions and the choosers work on a list of them. A chooser
 * returns either an index into that list or an error text, and outcome() folds both into one
 * string so that a table row can expect either. Expected error texts are compared in full, so a
 * change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/gpu/adapter_choice.hpp"
#include "backend/gpu/library.hpp"
#include "text/lower_case.hpp"

namespace tarnvelde::backend::gpu {
namespace {

// The type name is looked up by the enumerator's number, so the table must keep the order of
// DeviceType. Cpu has to be 4 for the adapter list further down to read "CPU", and an enumerator
// numbered 5 or more would read past the end.
AdapterDescription adapter(std::string name, DeviceType type, bool int64,
                           std::string api = "Vulkan") {
  static constexpr const char* kTypeNames[] = {"Unknown", "IntegratedGPU", "DiscreteGPU",
                                               "VirtualGPU", "CPU"};
  return AdapterDescription{std::move(name), type, kTypeNames[static_cast<int>(type)],
                            std::move(api), int64};
}

// Success becomes "#" and the index, so index 2 gives "#2"; a failure gives the bare error text.
std::string outcome(const std::expected<std::size_t, std::string>& r) {
  return r ? "#" + std::to_string(*r) : r.error();
}

TEST(GpuAdapterChoice, NamedAdapterIsACaseInsensitiveSubstring) {
  const std::vector<AdapterDescription> adapters = {
      adapter("llvmpipe (LLVM 15.0.6, 256 bits)", DeviceType::Cpu, true),
      adapter("NVIDIA GeForce RTX 4090", DeviceType::DiscreteGpu, true),
      adapter("Intel(R) UHD Graphics", DeviceType::IntegratedGpu, false),
  };
  struct Case {
    std::string value;
    std::string expected;
  };
  // The value is lower-cased before matching and the message quotes that form, hence "radeon pro"
  // for "Radeon PRO". A match without 64-bit integers, such as "uhd" at index 2, is an error and
  // not a reason to look further.
  const Case cases[] = {
      {"", "#0"},                // empty value: the first adapter
      {"LLVMPIPE", "#0"},        // other letter case
      {"geforce rtx", "#1"},
      {"e", "#0"},               // the first match wins
      {"uhd", "gpu adapter Intel(R) UHD Graphics has no 64-bit shader integers (shader-int64)"},
      {"Radeon PRO", "no gpu adapter matches GPU_ADAPTER_NAME=radeon pro"},
      {"\xC3\x89GAL", "no gpu adapter matches GPU_ADAPTER_NAME=\xC3\xA9gal"},  // Unicode lower case
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(choose_named_adapter(adapters, c.value)), c.expected) << c.value;
}

// The second adapter would qualify, yet it is not used as a fallback: the feature is checked after
// the choice is made.
TEST(GpuAdapterChoice, EmptyValueTakesTheFirstAdapterEvenWithoutTheFeature) {
  const std::vector<AdapterDescription> adapters = {
      adapter("Old GPU", DeviceType::DiscreteGpu, false),
      adapter("New GPU", DeviceType::DiscreteGpu, true),
  };
  EXPECT_EQ(outcome(choose_named_adapter(adapters, "")),
            "gpu adapter Old GPU has no 64-bit shader integers (shader-int64)");
}

TEST(GpuAdapterChoice, BestAdapterByDeviceTypeRank) {
  const auto cpu = adapter("cpu", DeviceType::Cpu, true);
  const auto virt = adapter("virtual", DeviceType::VirtualGpu, true);
  const auto other = adapter("other", DeviceType::Other, true);
  const auto integrated = adapter("integrated", DeviceType::IntegratedGpu, true);
  const auto discrete = adapter("discrete", DeviceType::DiscreteGpu, true);
  const auto discrete2 = adapter("discrete 2", DeviceType::DiscreteGpu, true);
  const auto discrete_no64 = adapter("discrete old", DeviceType::DiscreteGpu, false);
  struct Case {
    std::vector<AdapterDescription> adapters;
    bool low_power;
    std::string expected;
  };
  // Low power swaps the preference between discrete and integrated. The index refers to the list
  // as passed, not to the adapters left after filtering: in the last row the cpu is the sole
  // candidate and is still "#1".
  const Case cases[] = {
      {{cpu, integrated, discrete}, false, "#2"},
      {{cpu, integrated, discrete}, true, "#1"},
      {{cpu, virt, other}, false, "#2"},
      {{cpu, virt}, false, "#1"},
      {{discrete, discrete2}, false, "#0"},  // equal rank: the earlier one
      {{discrete_no64, cpu}, false, "#1"},   // only adapters with the feature rank
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(choose_best_adapter(c.adapters, c.low_power)), c.expected);
}

// The message keeps the order of the list and shows the type name and the API of each adapter,
// which helps tell a software driver from a real GPU.
TEST(GpuAdapterChoice, NoAdapterWithTheFeatureListsEveryAdapter) {
  const std::vector<AdapterDescription> adapters = {
      adapter("llvmpipe", DeviceType::Cpu, false, "OpenGL"),
      adapter("GPU A", DeviceType::DiscreteGpu, false),
  };
  EXPECT_EQ(outcome(choose_best_adapter(adapters, false)),
            "no gpu adapter offers 64-bit shader integers (found: llvmpipe (CPU, OpenGL), GPU A "
            "(DiscreteGPU, Vulkan))");
}

TEST(GpuLibrary, LookedForAtTheBuildsPathThenBesideTheInstalledPackage) {
  using V = std::vector<std::string>;
  const std::string module = "/venv/lib/python3.11/site-packages/tarnvelde/_tarnvelde.so";
  // The wgpu package is a sibling of the module's own package: two steps up from the .so file give
  // site-packages, and the rest of the path is fixed.
  const std::string sibling = "/venv/lib/python3.11/site-packages/wgpu/resources/libwgpu_native-release.so";
  EXPECT_EQ(wgpu_library_candidates("/build/wgpu/libwgpu_native-release.so", module),
            (V{"/build/wgpu/libwgpu_native-release.so", sibling}));
  EXPECT_EQ(wgpu_library_candidates("", module), (V{sibling}));
  // A relative or missing object path adds nothing (nothing is searched for).
  EXPECT_EQ(wgpu_library_candidates("", "tarnvelde/_tarnvelde.so"), V{});
  EXPECT_EQ(wgpu_library_candidates("", ""), V{});
  // This path is absolute, but its directory is the root, which has no parent where a sibling
  // package could lie.
  EXPECT_EQ(wgpu_library_candidates("", "/core_tests"), V{});
}

TEST(LowerCase, SimpleMappingOverTheCommonScripts) {
  struct Case {
    std::string in, out;
  };
  // The byte length may change: İ takes two bytes and its result one, so the output can't be
  // written over the input byte for byte. The lead byte may change too, as in Ÿ (C5 B8) to ÿ (C3
  // BF).
  const Case cases[] = {
      {"AMD Radeon RX 7900", "amd radeon rx 7900"},
      {"\xC3\x80\xC3\x9E\xC3\x97", "\xC3\xA0\xC3\xBE\xC3\x97"},          // À Þ × -> à þ ×
      {"\xC4\x80\xC4\xB9\xC5\xB8", "\xC4\x81\xC4\xBA\xC3\xBF"},          // Ā Ĺ Ÿ -> ā ĺ ÿ
      {"\xC4\xB0", "i"},                                                  // İ -> i
      {"\xCE\x91\xCE\xA9\xCE\x86", "\xCE\xB1\xCF\x89\xCE\xAC"},          // Α Ω Ά -> α ω ά
      {"\xD0\x90\xD0\xAF\xD0\x81", "\xD0\xB0\xD1\x8F\xD1\x91"},          // А Я Ё -> а я ё
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                  // fullwidth A -> a
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // kept as is
  };
  for (const Case& c : cases) EXPECT_EQ(text::lower_case_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnvelde::backend::gpu

// The float-addition probe. Eighteen single-leaf trees hold the chain 1.0,
// sixteen times 2^-24, -1.0: summed one by one in binary32 with ties to even
// every 1.0 + 2^-24 rounds back to 1.0 and the chain gives +0.0, while any
// order that combines the small values first gives 2^-20. The GPU's sums of
// 64 rows must equal the CPU's bit for bit.

#include "backend/gpu/probe.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "backend/gpu/forest_layout.hpp"
#include "backend/gpu/prediction_buffers.hpp"
#include "backend/gpu/probe_text.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// One 1.0, sixteen small values and one -1.0.
constexpr std::size_t kChainLength = 18;
constexpr std::size_t kProbeRows = 64;

// Bit patterns keep the values exact and let the CPU loop and the GPU trees use the same numbers.
// 2^-24 is half the spacing of binary32 values just above 1.0, which makes each addition to 1.0 a
// tie.
std::array<std::uint32_t, kChainLength> chain_bits() {
  std::array<std::uint32_t, kChainLength> bits{};
  bits[0] = 0x3F800000u;  // 1.0
  for (std::size_t i = 1; i + 1 < kChainLength; ++i) bits[i] = 0x33800000u;  // 2^-24
  bits[kChainLength - 1] = 0xBF800000u;  // -1.0
  return bits;
}

// The text a stored failure carries: a GPU error's detail alone, any other
// error's display text.
std::string failure_text(const Error& e) {
  if (const auto* gpu = e.get_if<Error::Gpu>()) return gpu->message;
  return e.to_string();
}

// Keeps the chain's buffers together with the set whose bind group refers to them.
struct ProbeSet {
  ForestBuffers chain;
  PredictionBuffers set;
};

Result<ProbeSet> allocate_chain(const GpuContext& ctx, std::span<const std::uint32_t> bits) {
  std::array<tree::compact::CompactNode, kChainLength> nodes{};
  std::array<float, kChainLength> values{};
  std::array<PTree, kChainLength> trees{};
  // Node, leaf value and tree i share the index i, so adding the trees in index order adds the
  // chain in its order.
  for (std::size_t i = 0; i < kChainLength; ++i) {
    nodes[i] = {0, 0, static_cast<std::uint32_t>(i), bits[i]};
    values[i] = std::bit_cast<float>(bits[i]);
    trees[i] = {static_cast<std::uint32_t>(i), 0, 0, 0};
  }
  ProbeSet out;
  auto n = upload_buffer(ctx, "chain nodes", std::span<const tree::compact::CompactNode>(nodes));
  if (!n) return fail(std::move(n.error()));
  out.chain.nodes = std::move(*n);
  // The kernel's bind group has a place for categories, so the chain must supply a buffer even
  // though nothing is written to it.
  auto c = create_storage_buffer(ctx, "chain categories", 16, false);
  if (!c) return fail(std::move(c.error()));
  out.chain.categories = std::move(*c);
  auto v = upload_buffer(ctx, "chain leaf vectors", std::span<const float>(values));
  if (!v) return fail(std::move(v.error()));
  out.chain.leaf_vectors = std::move(*v);
  auto t = upload_buffer(ctx, "chain trees", std::span<const PTree>(trees));
  if (!t) return fail(std::move(t.error()));
  out.chain.trees = std::move(*t);
  // All 64 rows form a single batch with one column and one output. The set is allocated directly
  // because the chain belongs to no forest and so has no pool; the caller's scoped step catches
  // device errors.
  auto set = PredictionBuffers::allocate(ctx, out.chain, BatchShape{kProbeRows, 1, 1, kProbeRows});
  if (!set) return fail(std::move(set.error()));
  out.set = std::move(*set);
  return out;
}

}  // namespace

std::string reassociation_text(std::string_view adapter, float gpu, float cpu) {
  return text::cat("the adapter ", adapter, " reassociates float additions (a probe summed to ", text::format_f32(gpu),
                   " instead of ", text::format_f32(cpu), "); its predictions could differ from the CPU's");
}

std::optional<std::string> probe_float_addition_order(const GpuContext& context) {
  const auto bits = chain_bits();
  std::array<float, kProbeRows> cpu{};
  for (float& s : cpu) {
    s = 0.0f;
    // Adds one value at a time from 0.0, the order the GPU is held to. If the host itself
    // reordered or rounded differently, the sum would not be 0 and the comparison below would
    // prove nothing.
    for (const std::uint32_t b : bits) s = s + std::bit_cast<float>(b);
  }
  for (const float s : cpu) {
    if (s != 0.0f) return std::string("the CPU probe sum is not 0");
  }

  auto probe = run_scoped_step(context, "allocating the addition chain", [&] { return allocate_chain(context, bits); });
  if (!probe) return failure_text(probe.error());

  // The row values can all be 0 since a single-leaf tree has no split to decide. The margins start
  // at 0 like the CPU sums.
  const std::array<std::uint32_t, kProbeRows> rows{};
  const std::array<float, kProbeRows> starts{};
  // Trees [0, 18) for 64 rows; `soft` stays 0 so that the float additions themselves are tested,
  // not the integer arithmetic.
  const PredictArgs args{kProbeRows, 1, 1, 0, kChainLength, 0, 0, 0};
  std::array<float, kProbeRows> gpu{};
  Status status = submit_prediction_batch(context, probe->set, args, rows, starts, 0);
  if (status) status = read_back_buffer(context, probe->set.readback, gpu.data(), kProbeRows);
  // A probe that could not run counts as failed, so its error text is returned just like a wrong
  // sum.
  if (!status) return failure_text(status.error());

  for (std::size_t r = 0; r < kProbeRows; ++r) {
    // Bits are compared because == would accept -0.0 (0x80000000) for +0.0 (0). The first
    // differing row is the one reported.
    if (std::bit_cast<std::uint32_t>(gpu[r]) != std::bit_cast<std::uint32_t>(cpu[r])) {
      return reassociation_text(context.adapter_name, gpu[r], cpu[r]);
    }
  }
  return std::nullopt;
}

}  // namespace tarnvelde::backend::gpu

// WGSL text of the histogram kernels. Each is compiled after the constant
// prefix (LINEAR_THREADS, GRID_X, WINDOW_BINS).
//
// hist_gather copies the node's quantized pairs into listing order.
// hist_scatter runs one workgroup per (bin window, slice): 256 threads add
// the 16-bit halves of the slice's pairs into 1024 u32 workgroup counters
// (four per window bin) and write them out as one partial entry per bin;
// empty slices write zeros, so no entry survives from an earlier node.
// hist_merge reassembles every bin's i64 sums from the slices' partials:
// high halves sign-extended, low halves zero-extended, high * 65536 + low.

#include "backend/gpu/kernels.hpp"

namespace tarnvelde::backend::gpu {

const std::string_view kHistGatherWgsl = R"wgsl(
struct GatherArgs {
  n: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

@group(0) @binding(0) var<uniform> args: GatherArgs;
@group(0) @binding(1) var<storage, read> rows: array<u32>;
@group(0) @binding(2) var<storage, read> pairs: array<vec2<i64>>;
@group(0) @binding(3) var<storage, read_write> gathered: array<vec2<i64>>;

@compute @workgroup_size(LINEAR_THREADS)
fn hist_gather(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.y * GRID_X + gid.x;
  if (i >= args.n) {
    return;
  }
  gathered[i] = pairs[rows[i]];
}
)wgsl";

const std::string_view kHistScatterWgsl = R"wgsl(
struct ScatterArgs {
  n_node_rows: u32,
  rows_per_slice: u32,
  n_rows: u32,
  total_bins: u32,
  wide: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

struct Window {
  feature: u32,
  fs: u32,
  nbins: u32,
  base: u32,
}

const SCATTER_THREADS: u32 = 256u;

@group(0) @binding(0) var<uniform> args: ScatterArgs;
@group(0) @binding(1) var<storage, read> bins: array<u32>;
@group(0) @binding(2) var<storage, read> rows: array<u32>;
@group(0) @binding(3) var<storage, read> gathered: array<vec2<i64>>;
@group(0) @binding(4) var<storage, read> windows: array<Window>;
@group(0) @binding(5) var<storage, read_write> partials: array<vec4<i32>>;

// Four counters a window bin: gradient high, gradient low, hessian high,
// hessian low.
var<workgroup> counters: array<atomic<u32>, 1024>;

fn load_bin(idx: u32) -> u32 {
  if (args.wide == 1u) {
    return bins[idx];
  }
  return (bins[idx >> 1u] >> (16u * (idx & 1u))) & 0xFFFFu;
}

// Bits 16..47 of a unit count (an arithmetic shift, then the low word).
fn high_half(v: i64) -> u32 {
  return u32((v >> 16u) & 0xFFFFFFFFli);
}

fn low_half(v: i64) -> u32 {
  return u32(v & 0xFFFFli);
}

@compute @workgroup_size(256)
fn hist_scatter(@builtin(workgroup_id) wg: vec3<u32>,
                @builtin(local_invocation_index) t: u32) {
  let win = windows[wg.x];
  let s = wg.y;
  let win_base = win.fs + win.base;
  var n_win = 0u;
  if (win.nbins > win.base) {
    n_win = min(WINDOW_BINS, win.nbins - win.base);
  }
  for (var k = t; k < 4u * WINDOW_BINS; k += SCATTER_THREADS) {
    atomicStore(&counters[k], 0u);
  }
  workgroupBarrier();

  let slice_begin = s * args.rows_per_slice;
  var slice_rows = 0u;
  if (slice_begin < args.n_node_rows) {
    slice_rows = min(args.rows_per_slice, args.n_node_rows - slice_begin);
  }
  let column = win.feature * args.n_rows;
  for (var i = t; i < slice_rows; i += SCATTER_THREADS) {
    let row = rows[slice_begin + i];
    // Missing markers and other windows' bins wrap to n_win or more.
    let bin = load_bin(column + row) - win_base;
    if (bin < n_win) {
      let p = gathered[slice_begin + i];
      let c = 4u * bin;
      atomicAdd(&counters[c], high_half(p.x));
      atomicAdd(&counters[c + 1u], low_half(p.x));
      atomicAdd(&counters[c + 2u], high_half(p.y));
      atomicAdd(&counters[c + 3u], low_half(p.y));
    }
  }
  workgroupBarrier();

  let out_base = s * args.total_bins + win_base;
  for (var b = t; b < n_win; b += SCATTER_THREADS) {
    let c = 4u * b;
    partials[out_base + b] = vec4<i32>(bitcast<i32>(atomicLoad(&counters[c])),
                                       bitcast<i32>(atomicLoad(&counters[c + 1u])),
                                       bitcast<i32>(atomicLoad(&counters[c + 2u])),
                                       bitcast<i32>(atomicLoad(&counters[c + 3u])));
  }
}
)wgsl";

const std::string_view kHistMergeWgsl = R"wgsl(
struct MergeArgs {
  slices: u32,
  total_bins: u32,
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(0) var<uniform> args: MergeArgs;
@group(0) @binding(1) var<storage, read> partials: array<vec4<i32>>;
@group(0) @binding(2) var<storage, read_write> hist: array<vec2<i64>>;

@compute @workgroup_size(LINEAR_THREADS)
fn hist_merge(@builtin(global_invocation_id) gid: vec3<u32>) {
  let b = gid.y * GRID_X + gid.x;
  if (b >= args.total_bins) {
    return;
  }
  var g_high = 0li;
  var g_low = 0li;
  var h_high = 0li;
  var h_low = 0li;
  for (var s = 0u; s < args.slices; s++) {
    let p = partials[s * args.total_bins + b];
    g_high += i64(p.x);
    g_low += i64(bitcast<u32>(p.y));
    h_high += i64(p.z);
    h_low += i64(bitcast<u32>(p.w));
  }
  hist[b] = vec2<i64>(g_high * 65536li + g_low, h_high * 65536li + h_low);
}
)wgsl";

}  // namespace tarnvelde::backend::gpu

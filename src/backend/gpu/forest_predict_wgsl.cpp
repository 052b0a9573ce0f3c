// WGSL text of the forest_predict kernel: one thread per row walks a range
// of trees and adds each reached leaf onto the row's margins in tree order,
// every addition rounded once exactly as the CPU's binary32 addition rounds.

#include "backend/gpu/kernels.hpp"

namespace tarnvelde::backend::gpu {

// Holds the compute shader that predicts a batch of rows. The out buffer must hold starting
// margins before a dispatch, since leaves are added onto it; a later tree range can therefore
// continue from an earlier one. A walk goes from the root to child z or z + 1 until a node's z
// equals its own index. Splits compare integer keys, and a NaN's key of 0 always takes the first
// child. soft_add keeps six extra low bits, the lowest collecting shifted-out ones, to round
// correctly. GRID_X and LINEAR_THREADS are not defined in the text and must be supplied before
// compilation.
const std::string_view kForestPredictWgsl = R"wgsl(
// forest_predict: one thread per row walks trees [tree_begin, tree_end) and
// adds each reached leaf onto the row's margins in tree order. Additions are
// exact binary32 with rounding to nearest, ties to even: the GPU's own sum
// where operands and result are normal, integer arithmetic on the bits
// everywhere else (zeros, subnormals, infinities, NaN, overflow), so a GPU
// that flushes subnormals still matches the CPU.

struct PredictArgs {
  n_rows: u32,
  n_cols: u32,
  k: u32,
  tree_begin: u32,
  tree_end: u32,
  soft: u32,
  pad0: u32,
  pad1: u32,
}

struct PTree {
  root: u32,
  output: u32,
  vector: u32,
  pad: u32,
}

@group(0) @binding(0) var<uniform> pa: PredictArgs;
@group(0) @binding(1) var<storage, read> nodes: array<vec4<u32>>;
@group(0) @binding(2) var<storage, read> categories: array<u32>;
@group(0) @binding(3) var<storage, read> leaf_vectors: array<u32>;
@group(0) @binding(4) var<storage, read> trees: array<PTree>;
@group(0) @binding(5) var<storage, read> rows: array<u32>;
@group(0) @binding(6) var<storage, read_write> out: array<u32>;

fn is_nan(bits: u32) -> bool {
  return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0u;
}

// Monotone key: 0 for NaN, -0 as +0, keys ordered as the values are.
fn key_of(bits: u32) -> u32 {
  if (is_nan(bits)) {
    return 0u;
  }
  var b = bits;
  if (b == 0x80000000u) {
    b = 0u;
  }
  if ((b & 0x80000000u) != 0u) {
    return b ^ 0xFFFFFFFFu;
  }
  return b ^ 0x80000000u;
}

// Saturating truncation of a non-NaN value to u32, on the bits alone.
fn category_of(bits: u32) -> u32 {
  if ((bits & 0x80000000u) != 0u) {
    return 0u;
  }
  let e = bits >> 23u;
  if (e >= 159u) {
    return 0xFFFFFFFFu;
  }
  if (e < 127u) {
    return 0u;
  }
  let m = (bits & 0x007FFFFFu) | 0x00800000u;
  let p = e - 127u;
  if (p >= 23u) {
    return m << (p - 23u);
  }
  return m >> (23u - p);
}

fn cat_in_set(begin: u32, end: u32, cat: u32) -> bool {
  for (var i = begin; i < end; i = i + 1u) {
    if (categories[i] == cat) {
      return true;
    }
  }
  return false;
}

// IEEE 754 binary32 addition, round to nearest, ties to even, in integers.
fn soft_add(a: u32, b: u32) -> u32 {
  var x = a;
  var y = b;
  if ((b & 0x7FFFFFFFu) > (a & 0x7FFFFFFFu)) {
    x = b;
    y = a;
  }
  let ex = (x >> 23u) & 0xFFu;
  let ey = (y >> 23u) & 0xFFu;
  if (ex == 255u) {
    if ((x & 0x007FFFFFu) != 0u) {
      return x | 0x00400000u;
    }
    if (ey == 255u) {
      if ((y & 0x007FFFFFu) != 0u) {
        return y | 0x00400000u;
      }
      if (((x ^ y) & 0x80000000u) != 0u) {
        return 0x7FC00000u;
      }
    }
    return x;
  }
  if ((y & 0x7FFFFFFFu) == 0u) {
    if ((x & 0x7FFFFFFFu) == 0u) {
      return x & y;
    }
    return x;
  }
  var mx = (x & 0x007FFFFFu) << 6u;
  var my = (y & 0x007FFFFFu) << 6u;
  var e = ex;
  var e_y = ey;
  if (ex == 0u) {
    e = 1u;
  } else {
    mx = mx | 0x20000000u;
  }
  if (ey == 0u) {
    e_y = 1u;
  } else {
    my = my | 0x20000000u;
  }
  let shift = e - e_y;
  if (shift >= 32u) {
    my = select(0u, 1u, my != 0u);
  } else if (shift > 0u) {
    let lost = my & ((1u << shift) - 1u);
    my = (my >> shift) | select(0u, 1u, lost != 0u);
  }
  let sign = x & 0x80000000u;
  var m = 0u;
  if (((x ^ y) & 0x80000000u) == 0u) {
    m = mx + my;
    if ((m & 0x40000000u) != 0u) {
      m = (m >> 1u) | (m & 1u);
      e = e + 1u;
    }
  } else {
    m = mx - my;
    if (m == 0u) {
      return 0u;
    }
    let s = min(countLeadingZeros(m) - 2u, e - 1u);
    m = m << s;
    e = e - s;
  }
  let low = m & 0x3Fu;
  m = m >> 6u;
  if (low > 0x20u || (low == 0x20u && (m & 1u) != 0u)) {
    m = m + 1u;
  }
  if ((m & 0x01000000u) != 0u) {
    m = m >> 1u;
    e = e + 1u;
  }
  if (e >= 255u) {
    return sign | 0x7F800000u;
  }
  if ((m & 0x00800000u) == 0u) {
    return sign | m;
  }
  return sign | (e << 23u) | (m & 0x007FFFFFu);
}

fn add_f32(a: u32, b: u32) -> u32 {
  if (pa.soft == 0u && ((a >> 23u) & 0xFFu) - 1u < 254u && ((b >> 23u) & 0xFFu) - 1u < 254u) {
    let s = bitcast<u32>(bitcast<f32>(a) + bitcast<f32>(b));
    if (((s >> 23u) & 0xFFu) - 1u < 254u) {
      return s;
    }
  }
  return soft_add(a, b);
}

@compute @workgroup_size(LINEAR_THREADS)
fn forest_predict(@builtin(global_invocation_id) gid: vec3<u32>) {
  let r = gid.y * GRID_X + gid.x;
  if (r >= pa.n_rows) {
    return;
  }
  let row = r * pa.n_cols;
  let k = pa.k;
  let scalar = k == 1u;
  var acc = 0u;
  if (scalar) {
    acc = out[r];
  }
  for (var t = pa.tree_begin; t < pa.tree_end; t = t + 1u) {
    let tree = trees[t];
    var nid = tree.root;
    var n = nodes[nid];
    while (n.z != nid) {
      let bits = rows[row + n.x / 32u];
      var first = false;
      if ((n.w & 1u) != 0u) {
        if (is_nan(bits)) {
          first = (n.w & 2u) != 0u;
        } else {
          first = cat_in_set(n.y, n.w >> 2u, category_of(bits));
        }
      } else {
        var v = bits;
        if ((n.x & 16u) != 0u) {
          v = v ^ 0x80000000u;
        }
        first = !(key_of(v) > n.y);
      }
      nid = select(n.z + 1u, n.z, first);
      n = nodes[nid];
    }
    if (tree.vector != 0u) {
      let o = r * k;
      for (var j = 0u; j < k; j = j + 1u) {
        out[o + j] = add_f32(out[o + j], leaf_vectors[n.w + j]);
      }
    } else if (scalar) {
      acc = add_f32(acc, n.w);
    } else {
      let o = r * k + tree.output;
      out[o] = add_f32(out[o], n.w);
    }
  }
  if (scalar) {
    out[r] = acc;
  }
}
)wgsl";

}  // namespace tarnvelde::backend::gpu

#pragma once
// One pause of the core in a spin-wait loop: it lets the sibling hyper-thread
// run and spares the pipeline the cost of a mis-speculated loop exit.

namespace tarnvelde::util {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tarnvelde::util

#include "backend/gpu/context.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "backend/gpu/library.hpp"
#include "util/process_object.hpp"

namespace tarnvelde::backend::gpu {
namespace {

// The process-wide cell: not yet initialised, created, or failed. It leaves
// the first state once and never changes afterwards, except that a forked
// child turns a used cell into its own kept failure. Readers of a settled
// cell take no lock, so a child never waits on a mutex a parent thread held
// at the fork.
enum State : int { kUninitialised = 0, kCreated = 1, kFailed = 2 };

struct Cell {
  std::atomic<int> state{kUninitialised};
  std::atomic<bool> used{false};  // a creation has started
  std::mutex mutex;
  const GpuContext* context = nullptr;
  std::string_view failure;  // points at static text or at *failure_owner
  const std::string* failure_owner = nullptr;  // never freed
};

// Never destroyed: the context lives until the process ends. Made without
// a lock, since the fork hook reaches it in the child whatever the parent's
// threads were doing; the hook keeps it (a forked child must see that its
// parent used it) and turns it into the child's failure instead.
constinit util::ProcessObject<Cell> g_cell;

Cell& cell() { return g_cell.get(); }

void settle(Cell& c) {
  // Marked before the lock is taken: a child forked while a creation waits
  // for or holds the lock must not come here and wait on it.
  c.used.store(true, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.state.load(std::memory_order_acquire) != kUninitialised) return;
  auto made = GpuContext::create();
  if (made) {
    c.context = made->release();
    c.state.store(kCreated, std::memory_order_release);
  } else {
    c.failure_owner = new std::string(std::move(made.error()));
    c.failure = *c.failure_owner;
    c.state.store(kFailed, std::memory_order_release);
  }
}

const Cell& settled() {
  Cell& c = cell();
  if (c.state.load(std::memory_order_acquire) == kUninitialised) settle(c);
  return c;
}

// The settled cell's failure text, none when it holds a context of this
// process. A context inherited through a fork no hook saw counts as the
// forked child's failure.
std::optional<std::string_view> failure_of(const Cell& c) {
  if (c.state.load(std::memory_order_acquire) != kCreated) return c.failure;
  if (!c.context->in_creating_process()) return kForkedChildText;
  return std::nullopt;
}

}  // namespace

Result<const GpuContext*> GpuContext::global() {
  const Cell& c = settled();
  if (auto failure = failure_of(c)) return fail(Error::gpu(std::string(*failure)));
  return c.context;
}

std::optional<std::string> GpuContext::global_failure() {
  if (auto failure = failure_of(settled())) return std::string(*failure);
  return std::nullopt;
}

bool GpuContext::in_creating_process() const noexcept {
  return creating_process_ == static_cast<long>(::getpid());
}

void mark_gpu_unavailable_in_forked_child() noexcept {
  Cell* c = g_cell.existing();
  // A cell nobody used leaves the child free to create its own context.
  if (c == nullptr || !c->used.load(std::memory_order_seq_cst)) return;
  c->failure = kForkedChildText;
  c->state.store(kFailed, std::memory_order_release);
}

}  // namespace tarnvelde::backend::gpu

// Fibers on ucontext, each stack mapped with a guard page below it, so that a stack that runs
// over faults instead of writing into other memory. AddressSanitizer is told of every switch:
// it keeps its own record of which stack is in use. A switch is getcontext and setcontext
// rather than swapcontext, which that sanitizer takes for a use it cannot follow and warns of
// on standard error, though told of every switch.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>

#include "base/sanitizers.h"
#include "platform/fiber.h"
#include "platform/os_error.h"

#if defined(TESSOR_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tessor::platform {

namespace {

// Stacks of the usual size that fibers of this thread have finished with, kept for the next:
// mapping a stack and giving it back cost more than a short tool call's whole exchange.
struct SpareStacks {
  static constexpr int most = 8;
  void* mappings[most] = {};
  int count = 0;
  std::size_t mapping_size = 0;
  ~SpareStacks() {
    for (int i = 0; i < count; ++i) ::munmap(mappings[i], mapping_size);
  }
};
thread_local SpareStacks spare_stacks;

}  // namespace

struct Fiber::State {
  ~State() {
    if (mapping == nullptr) return;
    SpareStacks& spare = spare_stacks;
    if (spare.count < SpareStacks::most && mapping_size == spare.mapping_size) {
      spare.mappings[spare.count++] = mapping;
    } else {
      ::munmap(mapping, mapping_size);
    }
  }
  Body body;
  ucontext_t context{};
  ucontext_t resumer{};
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  bool finished = false;
  // The sanitizer's view of both stacks.
  void* resumer_fake_stack = nullptr;
  void* fiber_fake_stack = nullptr;
  const void* resumer_bottom = nullptr;
  std::size_t resumer_size = 0;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
};

namespace {

thread_local Fiber::State* running = nullptr;

void starting_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                     [[maybe_unused]] std::size_t size) {
#if defined(TESSOR_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}

void finishing_switch([[maybe_unused]] void* fake_stack_save,
                      [[maybe_unused]] const void** bottom_old,
                      [[maybe_unused]] std::size_t* size_old) {
#if defined(TESSOR_ADDRESS_SANITIZER)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#endif
}

// Saves where this stack is in `from` and goes on at `to`; returns once something goes on at
// `from` again.
[[gnu::noinline]] void switch_context(ucontext_t& from, const ucontext_t& to) {
  volatile bool back = false;
  ::getcontext(&from);
  if (back) return;
  back = true;
  ::setcontext(&to);
}

void run_body() {
  Fiber::State& state = *running;
  finishing_switch(nullptr, &state.resumer_bottom, &state.resumer_size);
  try {
    state.body();
  } catch (...) {
    // A body that throws has ended all the same; what it was to hand over, it has not.
  }
  state.finished = true;
  // Null: this stack is left for good, and the sanitizer's record of it goes.
  starting_switch(nullptr, state.resumer_bottom, state.resumer_size);
  ::setcontext(&state.resumer);
}

// Apart from make(): getcontext returns twice, which no caller's locals should see.
[[gnu::noinline]] bool prepare_context(ucontext_t& context, void* stack, std::size_t size) {
  if (::getcontext(&context) != 0) return false;
  context.uc_stack.ss_sp = stack;
  context.uc_stack.ss_size = size;
  context.uc_link = nullptr;
  ::makecontext(&context, run_body, 0);
  return true;
}

}  // namespace

Fiber::Fiber(std::unique_ptr<State> state) : state_(std::move(state)) {}

Fiber::~Fiber() = default;

Result<std::unique_ptr<Fiber>> Fiber::make(Body body, std::size_t stack_size) {
  auto state = std::make_unique<State>();
  state->body = std::move(body);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  stack_size = (stack_size + page - 1) / page * page;
  state->mapping_size = stack_size + page;
  SpareStacks& spare = spare_stacks;
  if (spare.mapping_size == 0) spare.mapping_size = default_stack_size + page;
  const bool reused = spare.count > 0 && state->mapping_size == spare.mapping_size;
  void* mapping = nullptr;
  if (reused) {
    mapping = spare.mappings[--spare.count];
  } else {
    mapping = ::mmap(nullptr, state->mapping_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return fail(os_error_text(errno));
  }
  state->mapping = mapping;
  state->stack_bottom = static_cast<char*>(mapping) + page;
  state->stack_size = stack_size;
#if defined(TESSOR_ADDRESS_SANITIZER)
  // The frame that left the stack's last fiber never returned: its marks are still on it.
  if (reused) __asan_unpoison_memory_region(state->stack_bottom, stack_size);
#endif
  // The stack grows down, towards the guard page at the mapping's start.
  if ((!reused && ::mprotect(mapping, page, PROT_NONE) != 0) ||
      !prepare_context(state->context, static_cast<char*>(mapping) + page, stack_size)) {
    return fail(os_error_text(errno));
  }
  return std::unique_ptr<Fiber>(new Fiber(std::move(state)));
}

bool Fiber::resume() {
  State& state = *state_;
  if (state.finished) return true;
  running = &state;
  starting_switch(&state.resumer_fake_stack, state.stack_bottom, state.stack_size);
  switch_context(state.resumer, state.context);
  finishing_switch(state.resumer_fake_stack, nullptr, nullptr);
  running = nullptr;
  return state.finished;
}

bool Fiber::finished() const {
  return state_->finished;
}

void Fiber::pause() {
  State& state = *running;
  starting_switch(&state.fiber_fake_stack, state.resumer_bottom, state.resumer_size);
  switch_context(state.context, state.resumer);
  finishing_switch(state.fiber_fake_stack, &state.resumer_bottom, &state.resumer_size);
}

}  // namespace tessor::platform

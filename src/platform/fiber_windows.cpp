// Fibers on the system's own: the thread that resumes them becomes a fiber itself the first
// time, and each fiber reserves its stack and commits it as it grows.
// GetCurrentFiber reads the thread's block through an intrinsic that GCC takes for an access
// past an array of no elements.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <windows.h>
#pragma GCC diagnostic pop

#include "platform/fiber.h"
#include "platform/os_error.h"

namespace tessor::platform {

struct Fiber::State {
  ~State() {
    if (fiber != nullptr) ::DeleteFiber(fiber);
  }
  Body body;
  void* fiber = nullptr;
  void* resumer = nullptr;
  bool finished = false;
};

namespace {

thread_local Fiber::State* running = nullptr;

void WINAPI run_body(void* parameter) {
  auto& state = *static_cast<Fiber::State*>(parameter);
  try {
    state.body();
  } catch (...) {
    // A body that throws has ended all the same; what it was to hand over, it has not.
  }
  state.finished = true;
  // Never switched back to: a finished fiber is only deleted.
  ::SwitchToFiber(state.resumer);
}

// The resuming thread as a fiber, made once; nullptr when the system refused.
void* resuming_fiber() {
  if (::IsThreadAFiber()) return ::GetCurrentFiber();
  return ::ConvertThreadToFiber(nullptr);
}

}  // namespace

Fiber::Fiber(std::unique_ptr<State> state) : state_(std::move(state)) {}

Fiber::~Fiber() = default;

Result<std::unique_ptr<Fiber>> Fiber::make(Body body, std::size_t stack_size) {
  if (resuming_fiber() == nullptr) return fail(os_error_text(static_cast<int>(::GetLastError())));
  auto state = std::make_unique<State>();
  state->body = std::move(body);
  constexpr std::size_t committed_at_first = 64 * 1024;
  state->fiber = ::CreateFiberEx(committed_at_first, stack_size, 0, run_body, state.get());
  if (state->fiber == nullptr) return fail(os_error_text(static_cast<int>(::GetLastError())));
  return std::unique_ptr<Fiber>(new Fiber(std::move(state)));
}

bool Fiber::resume() {
  State& state = *state_;
  if (state.finished) return true;
  state.resumer = ::GetCurrentFiber();
  running = &state;
  ::SwitchToFiber(state.fiber);
  running = nullptr;
  return state.finished;
}

bool Fiber::finished() const {
  return state_->finished;
}

void Fiber::pause() {
  ::SwitchToFiber(running->resumer);
}

}  // namespace tessor::platform

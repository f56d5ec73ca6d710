// Work that runs on a stack of its own and can pause part-way, to go on later from the same
// place. Several tool calls wait for the application at once on one thread this way: each call
// pauses wherever it would wait for its peer, one wait for all of them decides which is ready,
// and that one is resumed. The exchange's code stays a plain sequence of steps.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tessor::platform {

class Fiber {
 public:
  // Runs once, to its end; it must not throw.
  using Body = std::function<void()>;

  // Enough for a tool call's deepest road (JSON nested as deep as the reader allows, read and
  // written again), with room for a sanitizer's larger frames. The memory is taken as it is
  // touched.
  static constexpr std::size_t default_stack_size = 1024 * 1024;

  // A fiber that has not started yet; the failure is the system's text (no memory, say).
  static Result<std::unique_ptr<Fiber>> make(Body body,
                                             std::size_t stack_size = default_stack_size);
  // A fiber is resumed until it has finished before it goes: what its paused frames hold is
  // released only by running them to their end.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body, from its start or from where it paused, until it pauses or ends; whether it
  // has ended. Called from outside every fiber.
  bool resume();
  bool finished() const;

  // Called inside a body: back to the resume() that ran it.
  static void pause();

  struct State;

 private:
  explicit Fiber(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessor::platform

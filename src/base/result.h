// Result<T>: a value or the text of a failure. Failures travel upward as values; each layer
// adds its own prefix once, at the step that knows what failed.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tessor {

// Most failures are only their text. A few are of a kind that a caller acts on before passing
// the text up: a connection the peer refused (nothing was sent, so another port may be tried),
// and an exchange given up on the caller's own request (nothing is to be answered).
enum class FailureKind { plain, connection_refused, abandoned };

struct Failure {
  std::string text;
  FailureKind kind = FailureKind::plain;
};

inline Failure fail(std::string text, FailureKind kind = FailureKind::plain) {
  return Failure{std::move(text), kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const std::string& error() const& { return std::get<1>(state_).text; }
  std::string&& error() && { return std::move(std::get<1>(state_).text); }
  const Failure& failure() const& { return std::get<1>(state_); }
  Failure&& failure() && { return std::get<1>(std::move(state_)); }
  FailureKind failure_kind() const { return std::get<1>(state_).kind; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace tessor

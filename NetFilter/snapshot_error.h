// The one refusal kind of rule-snapshot reading, and the result type that
// carries either a value or that refusal.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace netfilter {

// A refusal of snapshot input: a CIDR text that cannot be read, or a snapshot
// that cannot be accepted. Its text is what the control channel sends back and
// what the status reports, so it is part of the interface.
struct SnapshotError {
  enum class Kind { bad };

  // The refusal with the given text.
  static SnapshotError bad(std::string text) { return SnapshotError{Kind::bad, std::move(text)}; }

  // The refusal text.
  const std::string& description() const { return text; }

  Kind kind = Kind::bad;
  std::string text;

  // Two refusals are equal when their texts are equal.
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) { return a.text == b.text; }
};

// Either a value or a SnapshotError. Readers of outside input return this
// instead of throwing.
template <class T>
class SnapshotResult {
 public:
  SnapshotResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  SnapshotResult(SnapshotError error) : state_(std::in_place_index<1>, std::move(error)) {}

  // True when a value is held.
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value. Requires ok().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The refusal. Requires !ok().
  const SnapshotError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, SnapshotError> state_;
};

}  // namespace netfilter

#pragma once

#include <string>
#include <utility>
#include <variant>

namespace voicellm {

// The result of a step that either yields a value or fails with the text that
// goes into the reply's "error".
template <typename T>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failure(std::string error) { return Outcome(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return state_.index() == 0; }
  // Requires ok().
  const T& value() const { return std::get<0>(state_); }
  // Requires !ok().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, typename V>
  Outcome(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

  std::variant<T, std::string> state_;
};

}  // namespace voicellm

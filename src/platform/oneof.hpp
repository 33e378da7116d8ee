// OneOf: the variant of a value that is one of several kinds (a record, an event, an outcome), with the
// two questions its readers ask, is<T>() and as<T>(). A struct derives from it and stays an aggregate:
// `Record{Done{...}}` sets `value`.
//
// Thread-safety: a plain value.
#pragma once

#include <variant>

namespace kiv {

template <class... Kinds>
struct OneOf {
  std::variant<Kinds...> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Throws std::bad_variant_access when the value is of another kind.
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  bool operator==(const OneOf&) const = default;
};

}  // namespace kiv

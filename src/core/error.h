// Error values and the result type that every operation returns.
//
// An Error carries the text the operator or the caller sees. Wrapping keeps
// the cause's text after the wrapper's own prefix and ": ".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace netroster {

struct Error {
  std::string msg;  // the full text, causes included
};

template <class T = void>
using Result = std::expected<T, Error>;

// Returns an unexpected value carrying `msg`, for `return fail(...)`.
inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error{std::move(msg)});
}

// Returns an error whose text is `prefix`, ": " and the cause's text.
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string s(prefix);
  s += ": ";
  s += cause.msg;
  return Error{std::move(s)};
}

}  // namespace netroster

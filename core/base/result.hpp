// Failures are values: a Result holds either the value or the text that says
// why not. No exception crosses our own logic; a library's exception becomes
// a Result where it is called.
#pragma once
#include <expected>
#include <string>

namespace pm {

template <typename T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

// Shorthand for `return fail("...")` in functions returning a Result.
inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace pm

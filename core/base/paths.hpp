// Path text on Linux. Paths are bytes: a name that is not valid UTF-8 is kept
// and compared exactly, and made valid text only for display. Comparison is
// byte-exact per component: folding case would let "Photos" stand for
// "photos", which on Linux is a different folder.
//
// Linux has no extended-length form: the kernel never rewrites a name, and
// paths longer than PATH_MAX are reached through chains of openat (see
// core/fs/roots.hpp). to_extended_path and from_extended_path keep their
// contract for the callers that use them: a declined conversion means "use
// the path as it is".
// Thread safety: pure functions.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// The form to hand to file-system calls: an absolute path as it is. Declines
// the empty text, a relative path and a path holding a NUL byte (a system
// call would silently cut it there).
std::optional<std::string> to_extended_path(std::string_view path);

// The display form of an extended path. Linux paths have no other form, so
// this always declines and the caller keeps the path.
std::optional<std::string> from_extended_path(std::string_view path);

// The components of `path` for comparison: split at '/', empty and "."
// components dropped, ".." kept as it is (never resolved: a link may stand
// before it). Bytes are kept exactly.
std::vector<std::string> path_key_components(std::string_view path);

// True when `prefix` names `path` itself or one of its ancestors, comparing
// components byte for byte. A prefix without components ("" or "/") is
// nobody's prefix.
bool path_has_prefix(std::string_view path, std::string_view prefix);

// True when `path` holds a NUL byte.
bool has_nul(std::string_view path);

// True when a component of `path` is "..".
bool has_dot_dot(std::string_view path);

// `path` as valid UTF-8 for messages, logs and JSON (never for file calls).
std::string display_path(std::string_view path);

}  // namespace pm

// The interface's picture addresses on the page's own origin, answered the
// same way by every transport that carries them (the window's app scheme,
// the loopback HTTP host): "/thumb/…" through the thumbnail queue, "/card/…"
// from the cards folder (see app/schemes.hpp).
// Thread safety: both functions may be called from any thread.
#pragma once
#include <functional>
#include <string_view>

#include "app/app.hpp"
#include "app/state.hpp"

namespace pm::app {

// Whether `path` (query excluded) is "/thumb" or "/card", or lies below one.
bool is_image_path(std::string_view path);

// Answers the picture at `path` with `query` (without "?"). `respond` runs
// exactly once, on this thread or a thumbnail worker's; any other path is
// answered 404.
void serve_image(App& app, std::string_view path, std::string_view query,
                 std::function<void(MediaResponse)> respond);

}  // namespace pm::app

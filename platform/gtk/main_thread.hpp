// Moving work onto the GTK main thread.
// Thread safety: post() may be called from any thread.
#pragma once
#include <functional>

namespace pm::gtk {

// Runs `fn` on the default main context's thread at its next iteration, never
// inline, even when the caller could own the context (a job thread after the
// loop ended must not run GTK code). A task that never runs is freed by
// drain().
void post(std::function<void()> fn);

// Runs every task already posted (called on the main thread after the loop
// ended and the worker threads were joined).
void drain();

}  // namespace pm::gtk

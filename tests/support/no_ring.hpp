// Makes the calling thread, and every thread it starts afterwards, unable to
// set up a submission ring (io_uring_setup fails with EPERM), as a
// container's seccomp profile does. It cannot be undone: call it on a
// thread of the test's own.
#pragma once

namespace pm::test {

// False when the system would not install the filter.
bool refuse_ring_on_this_thread();

}  // namespace pm::test

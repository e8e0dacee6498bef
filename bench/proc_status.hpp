// Kept for the benchmarks that still include it by this name: the memory
// readers and the seeded rows now live with the rest of what the
// generated-database benchmarks share.
#pragma once
#include "bench/bench_job.hpp"

// Reproducible filler bytes for tests: the same seed gives the same bytes,
// different seeds give contents that never share a prefix by chance.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pm::test {

std::string filler(std::size_t n, std::uint32_t seed);

}  // namespace pm::test

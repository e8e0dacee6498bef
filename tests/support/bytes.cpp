/*
 * Fills strings from a linear congruential generator, keeping the top byte, whose bits repeat
 * least.
 */
#include "tests/support/bytes.hpp"

namespace pm::test {

std::string filler(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

}  // namespace pm::test

// Test entry point: before any test runs, every XDG folder and HOME point into
// a fresh temporary folder, so no test can touch a real user folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp.hpp"

int main(int argc, char** argv) {
  pm::test::isolate_user_folders();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

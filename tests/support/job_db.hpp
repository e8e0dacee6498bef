// A test fixture with a fresh job database in a temporary folder. Fixtures
// that need rows call JobDatabaseTest::SetUp() first, then add their own.
#pragma once
#include <gtest/gtest.h>

#include "core/db/connection.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

class JobDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }

  TempDir dir_;
  db::JobDatabase db_;
};

}  // namespace pm::test

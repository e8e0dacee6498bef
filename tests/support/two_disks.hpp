// Two source disks for a test that copies from them: tmpfs mounts "a"
// (source 1) and "b" (source 2) of job 1 in a temporary folder, a job
// database beside them, and the proof that the test left every byte and
// time on them as it found them. Mounting needs privileges: without them
// the test skips.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/db/connection.hpp"
#include "platform/linux/mountinfo.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::test {

// Bytes, modification and change times of every file below a folder.
using Snapshot = std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>>;
Snapshot snapshot(const std::filesystem::path& root);

class TwoDisks : public ::testing::Test {
 protected:
  // A subclass's SetUp calls this first and returns when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override;
  // Expects each disk frozen by freeze_sources() unchanged since.
  void TearDown() override;

  // The disk of source 1 ("a") or 2 ("b").
  std::filesystem::path disk(std::int64_t source) const { return dir_ / (source == 1 ? "a" : "b"); }
  // Takes both disks as they are now as what they must still be at the end.
  void freeze_sources();

  TempDir dir_;
  std::optional<Tmpfs> a_, b_;
  platform::MountTable mounts_;
  db::JobDatabase db_;
  std::map<std::filesystem::path, Snapshot> before_;
};

}  // namespace pm::test

// One test's own process-wide log: a fresh log folder for the life of the
// object, then the previous log back. Tests that read what they logged pass
// in any order within one process.
#pragma once
#include <filesystem>
#include <string>

#include "core/base/log.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

class ProcessLog {
 public:
  ProcessLog();
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  // Everything logged since this object was made.
  std::string text() const;

 private:
  TempDir dir_;
  Logger* previous_;
};

}  // namespace pm::test

// A fixture job for the cloud questions, built row by row in a fresh job
// database with the ids a test names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "tests/support/temp.hpp"

namespace pm::leave_cloud::test {

inline constexpr std::int64_t kJob = 1;

struct File {
  std::int64_t id = 0;
  std::int64_t source = 0;
  const char* outcome = nullptr;  // null: no ledger row
  std::optional<std::int64_t> target = std::nullopt;
  bool copy = false;  // has its library_files row
  const char* kind = "photo";
  const char* album = nullptr;
  const char* best_date = nullptr;
  std::int64_t size = 10;
  const char* rel_path = nullptr;  // null: "f{id}.jpg"
  const char* zip_entry = "";
};

struct Effective {
  std::int64_t file_id = 0;
  const char* date = nullptr;
  const char* fixes = "";
  const char* gps_from = nullptr;
  const char* caption = nullptr;
  const char* title = nullptr;
};

class CloudJob {
 public:
  CloudJob();
  // Source `id` of the job at "/s{id}".
  void source(std::int64_t id, const char* kind);
  void file(const File& f);
  void files(const std::vector<File>& fs) {
    for (const auto& f : fs) file(f);
  }
  void build_done();
  void effective(const Effective& e);
  void verified(std::int64_t file_id);
  void group(std::int64_t id, const char* class_word, const std::vector<std::int64_t>& members);
  void exec(const std::string& sql);

  pm::test::TempDir dir;
  db::JobDatabase db;
};

}  // namespace pm::leave_cloud::test

// The cloud exit commands on a real AppState: the service a source names,
// the reply's keys in order, and the paging arguments.
#include "app/commands/cloud.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;

// Starts with a job that has no sources. The tests add their own under chosen ids, because those
// ids appear in the replies and error texts they compare.
struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_cloud_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  std::int64_t job() { return app.state()->job_id; }
  Result<Json> call(const char* cmd, Json args) { return d->call(cmd, std::move(args)); }
  // Source `id` of `kind` with `photos` kept photos.
  void add_source(std::int64_t id, const char* kind, int photos) {
    // The lock ends with this method, before the test sends its next command.
    auto db = lock_db(*app.state());
    ASSERT_TRUE(db) << db.error();
    test::add_source(**db, job(), id, fmt::format("/s{}", id), kind);
    // Photos are named p0.jpg, p1.jpg and so on, with 3 bytes apiece. No date is set, which is why
    // the replies show a null year.
    for (int i = 0; i < photos; ++i) {
      test::FileRow row;
      row.job_id = job();
      row.source_id = id;
      row.rel_path = fmt::format("p{}.jpg", i);
      row.size = 3;
      // add_file runs first, as an argument, so the file row exists before the ledger entry that
      // refers to its id.
      test::add_ledger(**db, job(), test::add_file(**db, row), "kept");
    }
  }
};

// The source id picks a service, and the proof covers all sources of that service: 1 and 3 are
// both takeouts, so either id gives source_ids [1,3]. The totals are 2 + 1 = 3 photos and 9 bytes;
// the folder's photo is left out.
TEST(CloudProofCommand, EitherTakeoutGivesTheSameProof) {
  Harness h;
  h.add_source(1, "takeout_zip", 2);
  h.add_source(2, "folder", 1);
  h.add_source(3, "takeout_zip", 1);
  auto a = h.call("cloud_proof", {{"sourceId", 1}});
  ASSERT_TRUE(a) << a.error();
  auto b = h.call("cloud_proof", {{"sourceId", 3}});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  // Compared as text to fix the order of the keys too.
  EXPECT_EQ(dump_json(*a),
            R"({"service":"google_photos","service_label":"Google Photos","source_ids":[1,3],"library_done":false,)"
            R"("total":3,"total_bytes":9,"in_library":3,"set_aside":0,"already_had":0,"same_in_cloud":0,)"
            R"("unreadable":0,"skipped":0,"missing":0,"in_library_total":3,"cloud_only":3,"also_elsewhere":0,)"
            R"("verified":0,"other_files":0,"other_files_accounted":0,"by_album":[],"not_in_album":3,)"
            R"("by_year":[{"year":null,"items":3,"cloud_only":3}],"metadata":{"dates_from_json":0,"gps_from_json":0,)"
            R"("captions":0,"titles":0,"albums_used":0,"written_into_files":0},"complete":true})");
}

// Source 3 is a folder and would be refused anyway, yet the rows with a bad offset or no limit
// expect the argument error. Arguments are therefore read before the source is judged.
TEST(CloudCommands, RefusalsNameTheSource) {
  Harness h;
  h.add_source(3, "folder", 0);
  h.add_source(4, "disk", 0);
  const struct {
    const char* cmd;
    Json args;
    const char* error;
  } cases[] = {
      {"cloud_proof", {{"sourceId", 3}}, "source 3 is a folder and not a cloud export"},
      {"cloud_proof", {{"sourceId", 4}}, "source 4 is a disk and not a cloud export"},
      {"cloud_proof", {{"sourceId", 9}}, "no source 9 in this job"},
      {"cloud_only_items", {{"sourceId", 3}, {"offset", 0}, {"limit", 1}}, "source 3 is a folder and not a cloud export"},
      {"cloud_only_items", {{"sourceId", "3"}, {"offset", 0}, {"limit", 1}}, "invalid args `sourceId`"},
      {"cloud_only_items", {{"sourceId", 3}, {"offset", -1}, {"limit", 1}}, "invalid args `offset`"},
      {"cloud_only_items", {{"sourceId", 3}, {"offset", 0}}, "invalid args `limit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.args));
    auto r = h.call(c.cmd, c.args);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
}

// 501 photos are one more than a page holds, so a limit of 1000 is cut to 500 without an error. An
// offset equal to the count gives an empty list, not a refusal.
TEST(CloudOnlyItemsCommand, PagesOfAtMost500) {
  Harness h;
  h.add_source(1, "amazon", 501);
  auto first = h.call("cloud_only_items", {{"sourceId", 1}, {"offset", 0}, {"limit", 1000}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 500u);
  EXPECT_EQ(dump_json((*first)[0]),
            R"({"file_id":1,"name":"p0.jpg","album":null,"size":3,"library_path":null,"year":null})");
  // Callers have to advance by the number of items received: adding the requested 1000 would skip
  // the last photo.
  auto rest = h.call("cloud_only_items", {{"sourceId", 1}, {"offset", 500}, {"limit", 1000}});
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(rest->size(), 1u);
  auto none = h.call("cloud_only_items", {{"sourceId", 1}, {"offset", 501}, {"limit", 10}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace pm::app

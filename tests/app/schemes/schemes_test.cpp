/*
 * Checks how thumbnail and share-card requests are parsed, queued and answered, and how the
 * background job renders thumbnails ahead of time. The parsing, card and queue tests call plain
 * functions and need no threads. The thumbnail request tests go through the protocol handler to
 * worker threads, which answer through a callback. The job tests fill a temporary database, start
 * the job, poll its running flag and then judge it by the recorded events and the files on disk.
 * State has to be handed to the App before the handler or the job can use it.
 */
#include "app/schemes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/jobs/thumbs_job.hpp"
#include "core/image/encode.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/events.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

// Gives the first header whose name matches exactly, case included. An absent header and an empty
// one both come back as "".
std::string header(const MediaResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

// Slashes around the number are ignored and a sign is accepted, but the rest must be digits to the
// end, so "/17/x" and "/1 " give no id. The lowest 64-bit value still parses, while a number too
// big for 64 bits gives no id instead of being clamped.
TEST(ThumbAddress, FileIdFromThePath) {
  const struct {
    const char* path;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"/17", 17},      {"/17/", 17},   {"//17//", 17}, {"/+17", 17}, {"/-3", -3},
      {"/", {}},        {"/abc", {}},   {"/17/x", {}},  {"/99999999999999999999", {}},
      {"/-9223372036854775808", INT64_MIN}, {"/+", {}}, {"/1 ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_thumb_file_id(c.path), c.id);
  }
}

// A request ends up at one of two sizes: anything above 320 becomes 1600, so 321 does too. Zero,
// empty, non-numeric and overflowing values fall back to 320, which is why 99999999999 gives the
// small size. With s given twice the first counts: the later s=10 would have led to 320. An empty
// v does not count as a version.
TEST(ThumbAddress, SizeAndVersionFromTheQuery) {
  const struct {
    const char* query;
    std::uint32_t size;
    bool versioned;
  } cases[] = {
      {"s=1600", 1600, false}, {"s=321", 1600, false}, {"s=+400", 1600, false}, {"s=320", 320, false},
      {"s=0", 320, false},     {"s=", 320, false},     {"s=big", 320, false},   {"", 320, false},
      {"a=1&s=1600&s=10", 1600, false}, {"S=1600", 320, false}, {"s=99999999999", 320, false},
      {"v=ab12&s=1600", 1600, true}, {"s=1600&v=ab12", 1600, true}, {"v=", 320, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_thumb_size(c.query), c.size);
    EXPECT_EQ(has_content_version(c.query), c.versioned);
  }
}

TEST(CardScheme, ServesOnlyCardNames) {
  test::TempDir dir;
  dir.write("card-2024-06-01.png", "PNG");
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/card-2024-06-01.png", 200}, {"//card-2024-06-01.png", 200}, {"/card-2024-06-02.png", 404},
      {"/card-.png", 404},           {"/card-a.png", 404},           {"/Card-1.png", 404},
      {"/card-1.PNG", 404},          {"/card-../x.png", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = card_protocol_handler(c.path, dir.path());
    EXPECT_EQ(r.status, c.status);
    // Checked for hits and refusals alike, so neither a card nor a 404 may be kept by the web
    // view.
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), "image/png");
      EXPECT_EQ(r.body, "PNG");
    }
  }
  // Digits alone do not make a name acceptable: this one has 120 of them and still has to end as a
  // plain 404.
  EXPECT_EQ(card_protocol_handler("/card-" + std::string(120, '1') + ".png", dir.path()).status, 404);
}

TEST(ThumbQueue, BurstKeepsTheNewestFourHundredAndServesNewestFirst) {
  ThumbQueue q;
  // Zero means not answered yet. No worker runs here, so any status found after the loop was set
  // from inside the enqueue call itself.
  std::vector<int> answered(2000, 0);
  for (int i = 0; i < 2000; ++i)
    enqueue_thumb_request(q, MediaRequest{[&answered, i](MediaResponse r) { answered[i] = r.status; }, i, 320});
  EXPECT_EQ(q.size(), kThumbQueueCap);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    // The cap is 400, so of 2000 requests the oldest 1600 (0 to 1599) are turned away with 503 and
    // 1600 to 1999 stay waiting.
    EXPECT_EQ(answered[i], i < 1600 ? 503 : 0);
  }
  std::vector<std::int64_t> order;
  // A closed queue still hands out what is waiting; the empty result after the last request ends
  // the loop.
  q.close();
  while (auto r = take_newest(q)) order.push_back(r->file_id);
  ASSERT_EQ(order.size(), kThumbQueueCap);
  for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], 1999 - static_cast<std::int64_t>(k));
}

// A state with one photo file, its workers running.
struct Served {
  // Members are destroyed in reverse order, so the folder outlives the state and files in it, and
  // the sink outlives the App that holds a pointer to it.
  test::TempDir dir;
  std::unique_ptr<AppState> state = test::new_test_state(dir);
  test::RecordingSink sink;
  App app{&sink, nullptr};
  std::vector<std::jthread> workers;

  Served() {
    for (int i = 0; i < 3; ++i)
      workers.emplace_back(
          [init = media_worker_init(*state)] {
            media_worker_loop(init);
          });
  }
  // The queue must be closed before the threads are joined: the worker lambda takes no stop token,
  // so the stop request a jthread makes on destruction does not reach the loop. Once a test has
  // given the state to the App, the local pointer is null and the queue is found through the App.
  ~Served() {
    if (auto* s = state ? state.get() : app.state()) s->thumb_queue->close();
    workers.clear();
  }
  // Usable only while this struct still owns the state, so files have to be added before the state
  // goes to the App.
  std::int64_t add(const std::string& name, const std::string& bytes, std::optional<std::string> blake3) {
    dir.write("src/" + name, bytes);
    auto db = lock_db(*state);
    test::add_source(**db, state->job_id, 1, (dir.path() / "src").string());
    test::FileRow row;
    row.job_id = state->job_id;
    row.rel_path = name;
    row.size = static_cast<std::int64_t>(bytes.size());
    row.blake3 = std::move(blake3);
    return test::add_file(**db, row);
  }
  // Turns the callback into a blocking call. Waiting on the future keeps the promise, captured by
  // reference, alive until a worker or the handler itself has answered.
  MediaResponse get(std::string path, std::string query) {
    std::promise<MediaResponse> p;
    auto f = p.get_future();
    thumb_protocol_handler(app, path, query, [&p](MediaResponse r) { p.set_value(std::move(r)); });
    return f.get();
  }
};

TEST(ThumbScheme, AnswersEachRequestWithItsStatusAndHeaders) {
  Served s;
  auto jpeg = image::encode_jpeg(test::blocks(900, 600), 90);
  const auto photo = s.add("a.jpg", std::string(jpeg->begin(), jpeg->end()), std::string(64, 'a'));
  const auto no_cid = s.add("b.jpg", "x", std::nullopt);
  const auto bad_cid = s.add("c.jpg", "x", std::string("../../x"));
  // This row has a well-formed content id and a real file, so the request gets as far as decoding
  // and fails there with 415, not earlier with 404.
  const auto junk = s.add("d.jpg", std::string(4000, 'j'), std::string(64, 'd'));
  s.app.manage(std::move(s.state));
  const struct {
    const char* name;
    std::string path, query;
    int status;
    std::string cache;
  } cases[] = {
      {"versioned photo", "/" + std::to_string(photo), "v=aaaa", 200, "max-age=31536000, immutable"},
      {"unversioned photo", "/" + std::to_string(photo), "s=1600", 200, "no-cache"},
      {"unknown file", "/999", "v=1", 404, "no-store"},
      {"no content id", "/" + std::to_string(no_cid), "", 404, "no-store"},
      {"content id not a name", "/" + std::to_string(bad_cid), "", 404, "no-store"},
      {"not an id", "/abc", "", 404, "no-store"},
      {"unreadable picture", "/" + std::to_string(junk), "", 415, "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.get(c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Cache-Control"), c.cache);
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
      EXPECT_GT(r.body.size(), 100u);
    }
    if (c.status == 415) {
      EXPECT_EQ(r.body, R"({"unavailable":"codecMissing"})");
    }
  }
}

TEST(ThumbScheme, BeforeStartUpAnswersABare503) {
  App app(nullptr, nullptr);
  MediaResponse got;
  // With no state managed there is no queue to wait on, so the callback runs before the handler
  // returns and the result can be read at once.
  thumb_protocol_handler(app, "/1", "", [&](MediaResponse r) { got = std::move(r); });
  EXPECT_EQ(got.status, 503);
  EXPECT_TRUE(got.headers.empty());
}

TEST(ThumbnailJob, RendersReviewedGroupsKeeperFirstAndEndsWithDoneEqualTotal) {
  test::TempDir dir;
  auto owned = test::new_test_state(dir);
  test::RecordingSink sink;
  App app(&sink, nullptr);
  AppState& s = app.manage(std::move(owned));
  std::vector<std::int64_t> ids;
  {
    // The inner block releases the database lock before the job is started.
    auto db = lock_db(s);
    test::add_source(**db, s.job_id, 1, (dir.path() / "src").string());
    for (int i = 0; i < 6; ++i) {
      auto jpeg = image::encode_jpeg(test::blocks(640 + i * 8, 480), 85);
      const std::string name = "p" + std::to_string(i) + ".jpg";
      dir.write("src/" + name, std::string(jpeg->begin(), jpeg->end()));
      test::FileRow row;
      row.job_id = s.job_id;
      row.rel_path = name;
      row.size = static_cast<std::int64_t>(jpeg->size());
      // Each file gets its own 64-character content id, so the thumbnails can be counted one per
      // file at the end.
      row.blake3 = std::string(63, 'a') + char('0' + i);
      ids.push_back(test::add_file(**db, row));
    }
    // Two classes share file 0; an automatic group is never pre-rendered.
    ASSERT_TRUE((**db).exec(fmt::format(
        "INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES "
        "(1,{0},'burst',0,2,0),(2,{0},'resaved',0,1,0),(3,{0},'duplicate',1,1,0);"
        "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES "
        "(1,{0},{1},0),(1,{0},{2},1),(1,{0},{3},0),(2,{0},{1},1),(2,{0},{4},0),(3,{0},{5},1),(3,{0},{6},0)",
        s.job_id, ids[0], ids[1], ids[2], ids[3], ids[4], ids[5])));
  }
  ASSERT_TRUE(start_thumbnail_job(app, s));
  // A second start while it runs is a quiet success.
  EXPECT_TRUE(start_thumbnail_job(app, s));
  // Waits at most 500 times 20 ms, ten seconds; the assertion after it tells a finished job from a
  // timeout.
  for (int i = 0; i < 500 && s.thumbnails.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(s.thumbnails.is_set());
  auto events = sink.events();
  ASSERT_GE(events.size(), 2u);
  // Group 1 holds files 0, 1 and 2 and group 2 holds files 0 and 3, which makes four distinct
  // files. Files 4 and 5 are only in the automatic group and do not count.
  EXPECT_EQ(events.front().second, (Json{{"done", 0}, {"total", 4}}));
  EXPECT_EQ(events.back().first, "thumb-progress");
  EXPECT_EQ(events.back().second, (Json{{"done", 4}, {"total", 4}}));
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.thumb_folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 4);
}

// Tiles come in the order Review shows them: class by class, each class's
// riskiest group first, keeper first, a file shared by two groups once.
TEST(ThumbnailJob, PreRendersInReviewsOrder) {
  test::TempDir dir;
  auto owned = test::new_test_state(dir);
  App app(nullptr, nullptr);
  AppState& s = app.manage(std::move(owned));
  auto db = lock_db(s);
  ASSERT_TRUE(db);
  test::add_source(**db, s.job_id, 1, (dir.path() / "src").string());
  std::vector<std::int64_t> f;
  for (int i = 0; i < 7; ++i) {
    test::FileRow row;
    row.job_id = s.job_id;
    row.rel_path = fmt::format("f{}.jpg", i);
    f.push_back(test::add_file(**db, row));
  }
  // Burst group 1 is calm, group 2 (higher id) has a copy that did not
  // decode; the resaved group 3 comes before both, whatever its risk.
  ASSERT_TRUE((**db).exec(fmt::format(
      "UPDATE files SET decode_ok=0 WHERE id={4};"
      "INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES "
      "(1,{0},'burst',0,1,0),(2,{0},'burst',0,1,0),(3,{0},'resaved',0,1,0),(4,{0},'duplicate',1,1,0);"
      "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES "
      "(1,{0},{1},1),(1,{0},{2},0),(2,{0},{3},0),(2,{0},{4},1),(3,{0},{5},1),(3,{0},{2},0),(4,{0},{6},1)",
      s.job_id, f[0], f[1], f[2], f[3], f[4], f[5])));
  auto ids = prerender_file_ids(**db, s.job_id);
  ASSERT_TRUE(ids) << ids.error();
  // Group 3 gives f[4], then f[1]. Group 2 follows because f[3] did not decode, giving its keeper
  // f[3] and then f[2]. Group 1 adds only f[0], since f[1] is already listed. f[5] is in an
  // automatic group and f[6] in none.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{f[4], f[1], f[3], f[2], f[0]}));
}

TEST(ThumbnailJob, NoGroupsSendsZeroOfZero) {
  test::TempDir dir;
  test::RecordingSink sink;
  App app(&sink, nullptr);
  AppState& s = app.manage(test::new_test_state(dir));
  ASSERT_TRUE(start_thumbnail_job(app, s));
  ASSERT_TRUE(sink.wait_for("thumb-progress"));
  for (int i = 0; i < 200 && s.thumbnails.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(s.thumbnails.is_set());
  // Even with nothing to render a final event is sent, so a listener still sees done equal total.
  EXPECT_EQ(sink.events().back().second, (Json{{"done", 0}, {"total", 0}}));
}

// The job's own connection meets what became of the file after start-up:
// it fails with the reason and neither follows a link nor makes a new file.
TEST(ThumbnailJob, RefusesADatabaseSwappedForALinkOrDeleted) {
  const struct {
    const char* name;
    bool link;  // else the file is only deleted
    const char* says;
  } cases[] = {
      {"swapped for a link to a missing file", true, "target is a symlink"},
      {"deleted after start-up", false, "the file is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::RecordingSink sink;
    App app(&sink, nullptr);
    AppState& s = app.manage(test::new_test_state(dir));
    // The empty suffix removes the database itself, the other two SQLite's write-ahead files.
    // Removing a file that does not exist is not an error here.
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(s.db_path.native() + end);
    const auto target = dir / "elsewhere.db";
    if (c.link) std::filesystem::create_symlink(target, s.db_path);
    // Starting still succeeds; the failure to open arrives later as an event.
    ASSERT_TRUE(start_thumbnail_job(app, s));
    for (int i = 0; i < 500 && s.thumbnails.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s.thumbnails.is_set());
    ASSERT_EQ(sink.count("thumb-error"), 1u);
    EXPECT_EQ(sink.count("thumb-progress"), 0u);
    const std::string error = sink.events().back().second.get<std::string>();
    EXPECT_THAT(error, ::testing::StartsWith("opening the job database: "));
    EXPECT_THAT(error, ::testing::HasSubstr(c.says));
    EXPECT_FALSE(std::filesystem::exists(target));
    // symlink_status looks at the link itself, as a plain exists would report a dangling link as
    // absent. The link must still be there in the first case, and no new database may have
    // appeared in the second.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(s.db_path)), c.link);
  }
}

}  // namespace
}  // namespace pm::app

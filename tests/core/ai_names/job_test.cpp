/*
 * Runs the naming pass over a small plan with a real test database, generated photos and a fake in
 * place of the AI client. add_event prepares the same event in three places: the database rows,
 * the photo files and the list handed to the pass. The pass builds a picture sheet per event,
 * looks for a cached answer, asks only on a miss and stores a suggestion. Tests read the outcome
 * from the returned counts, the progress reports, the number of calls and the stored rows.
 */
#include "core/ai_names/job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "core/ai_names/suggestions.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/image/encode.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/job_db.hpp"

namespace pm::ai_names {
namespace {

using ::testing::ElementsAre;

// A stand-in for the client: answers in order, then "Picnic"; counts calls.
struct FakeAsker {
  std::deque<AiResult<std::string>> answers;
  int calls = 0;
  // Runs after calls has gone up, so the hook sees 1 during the first request. It lets a test
  // change the database in the middle of a run.
  std::function<void()> on_call;
  AskAiClient fn() {
    // The returned function holds this pointer, so the FakeAsker must outlive it and must not be
    // moved.
    return [this](std::string_view jpeg, const CancelFlag*) -> AiResult<std::string> {
      ++calls;
      EXPECT_GT(jpeg.size(), 100u);
      if (on_call) on_call();
      if (answers.empty()) return std::string("Picnic");
      // Taken out before pop_front, which destroys the element.
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

AiResult<std::string> error_of(AiErrorCode code, std::string message = "m") { return ai_error(code, std::move(message)); }

class NamingPassTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // Has to come first: the lines below already use the database and folder of the base class.
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, (dir_ / "src").string());
    auto roots = new_writable_roots(dir_ / "thumbs");
    ASSERT_TRUE(roots) << roots.error();
    pass_.job_id = 1;
    pass_.thumb_roots = *roots;
    pass_.ask = asker_.fn();
    pass_.cancel = &cancel_;
    pass_.progress = [this](const AiNamesProgress& p) { progress_.push_back(p); };
    // run_ai_names looks at this setting; name_plan_events, which run() calls, goes ahead without
    // it.
    ASSERT_TRUE(db::put_setting(db_, 1, db::kSettingAiNamesEnabled, "1"));
  }

  // An event of the plan with `photos` photos (seeded by `seed`); a photo
  // of seed 0 has no source, so the event has no usable photo.
  organize::PlanEvent& add_event(std::string key, int seed, std::string source = "cluster", int photos = 1) {
    organize::PlanEvent e;
    e.key = key;
    e.start = "2019-07-14 10:02:11";
    e.source = std::move(source);
    // Ids follow the position in events_, so the first event gets 1 and its file rows can refer to
    // it.
    const std::int64_t event_id = static_cast<std::int64_t>(events_.size()) + 1;
    auto ev = db_.prepare("INSERT INTO organize_events(id, job_id, key, name, start_date, end_date, files, assets, "
                          "samples, source) VALUES (?1, 1, ?2, 'x', ?3, ?3, 1, 1, '[]', ?4)");
    EXPECT_TRUE(ev);
    ev->bind(1, event_id).bind_text(2, key).bind_text(3, e.start).bind_text(4, e.source);
    EXPECT_TRUE(ev->run());
    for (int p = 0; p < photos; ++p) {
      // Drops the two-character prefix of the key: the first photo of "c:1" is "1-0.jpg". Keys
      // that differ only in the prefix would share file names.
      const std::string rel = key.substr(2) + "-" + std::to_string(p) + ".jpg";
      if (seed != 0) {
        // The same seed gives the same picture, which the shared cache row test relies on. Seed 7
        // with photo 0 draws from 70, so different seeds stay apart for up to ten photos per
        // event.
        auto jpeg = image::encode_jpeg(test::photo_like(160, 120, static_cast<std::uint32_t>(seed * 10 + p)), 85);
        EXPECT_TRUE(jpeg);
        dir_.write("src/" + rel, std::string(jpeg->begin(), jpeg->end()));
      }
      test::FileRow row;
      row.rel_path = rel;
      // Each file gets its own hash text even when the pictures are equal, so sharing an answer
      // can only come from the sheet.
      row.blake3 = "f" + std::to_string(++files_);
      const auto id = test::add_file(db_, row);
      auto of = db_.prepare("INSERT INTO organize_files(file_id, job_id, dest, event_id, kind) VALUES (?1,1,'d',?2,'e')");
      EXPECT_TRUE(of);
      of->bind(1, id).bind(2, event_id);
      EXPECT_TRUE(of->run());
    }
    events_.push_back(std::move(e));
    // The reference holds until the next add_event, since a growing vector may move its elements;
    // callers use it at once.
    return events_.back();
  }

  Result<AiNamesResult> run() { return name_plan_events(db_, pass_, events_); }

  std::vector<std::string> statuses() {
    auto rows = load_ai_suggestions(db_, 1);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // One line per stored suggestion, such as "c:1=Birthday/pending".
    for (const auto& r : *rows) out.push_back(r.key + "=" + r.what + "/" + r.status);
    return out;
  }

  std::vector<organize::PlanEvent> events_;
  int files_ = 0;
  FakeAsker asker_;
  CancelFlag cancel_;
  std::vector<AiNamesProgress> progress_;
  AiNamesPass pass_;
};

TEST_F(NamingPassTest, NoCandidatesReportsOnceAndCountsNothing) {
  // Neither event is a candidate: one has the source "month", the other already carries a name
  // given by the person. The single report is the closing one, with an empty label.
  add_event("n:other", 1, "month");
  add_event("n:mine", 2, "cluster").renamed = true;
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(ai_names_progress_json(progress_[0]).dump(), R"({"done":0,"total":0,"current":""})");
  EXPECT_EQ(ai_names_result_json(*r).dump(),
            R"({"total":0,"suggested":0,"cached":0,"skipped":0,"failed":0,"errors":[],"stopped":null})");
  EXPECT_EQ(asker_.calls, 0);
}

TEST_F(NamingPassTest, CancelBeforeTheFirstEvent) {
  add_event("c:1", 1);
  add_event("c:2", 2);
  // Cancelled before the start, the pass still announces the first event and then closes.
  // Cancelling is a normal result with "stopped" set, not an error.
  cancel_.cancel();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[0].done, 0u);
  EXPECT_EQ(progress_[0].current, "2019-07-14");
  EXPECT_EQ(progress_[1].done, 0u);
  EXPECT_EQ(progress_[1].current, "");
  EXPECT_EQ(ai_names_result_json(*r)["stopped"].dump(), R"({"code":"cancelled","message":"cancelled"})");
  EXPECT_EQ(asker_.calls, 0);
}

TEST_F(NamingPassTest, RateLimitOnTheThirdOfTenStopsTheRest) {
  for (int i = 1; i <= 10; ++i) add_event("c:" + std::to_string(i), i);
  asker_.answers.push_back(std::string("Birthday"));
  asker_.answers.push_back(std::string("Beach day"));
  asker_.answers.push_back(error_of(AiErrorCode::rate_limited, "429 too many"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, 10u);
  EXPECT_EQ(r->suggested, 2u);
  ASSERT_TRUE(r->stopped);
  EXPECT_EQ(r->stopped->code, AiErrorCode::rate_limited);
  EXPECT_EQ(progress_.back().done, 2u);
  EXPECT_EQ(progress_.back().total, 10u);
  // Three announcements and the closing report. The event that hit the limit does not count as
  // done, so done stays at 2.
  EXPECT_EQ(progress_.size(), 4u);
  EXPECT_EQ(asker_.calls, 3);
  EXPECT_THAT(statuses(), ElementsAre("c:1=Birthday/pending", "c:2=Beach day/pending"));
}

TEST_F(NamingPassTest, ClientErrorsEitherFailTheEventOrStopTheRun) {
  struct Case {
    const char* name;
    AiErrorCode code;
    bool stops;
  };
  const Case cases[] = {
      {"timeout", AiErrorCode::timeout, false},
      {"invalid output", AiErrorCode::invalid_output, false},
      {"failed run", AiErrorCode::cli_failed, false},
      {"client missing", AiErrorCode::cli_missing, true},
      {"signed out", AiErrorCode::not_signed_in, true},
      {"rate limited", AiErrorCode::rate_limited, true},
      {"cancelled inside the request", AiErrorCode::cancelled, true},
  };
  add_event("c:1", 1);
  add_event("c:2", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, answers cached by an earlier case would be served and the call counts would be
    // wrong.
    ASSERT_TRUE(db_.exec("DELETE FROM ai_name_cache; DELETE FROM ai_name_suggestions"));
    asker_.calls = 0;
    // Only the first request fails; with the queue empty, the second event gets "Picnic".
    asker_.answers = {error_of(c.code, "why")};
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    const Json j = ai_names_result_json(*r);
    // Errors that would hit every further request end the run and are not counted as a failure of
    // the event. The others are noted against the event, and the pass moves on.
    if (c.stops) {
      EXPECT_EQ(asker_.calls, 1);
      EXPECT_EQ(r->failed, 0u);
      EXPECT_EQ(j["stopped"]["code"], std::string(code_word(c.code)));
      EXPECT_TRUE(statuses().empty());
    } else {
      EXPECT_EQ(asker_.calls, 2);  // the next event is still asked
      EXPECT_EQ(r->failed, 1u);
      EXPECT_EQ(r->suggested, 1u);
      EXPECT_EQ(j["errors"].dump(),
                fmt::format(R"([["c:1",{{"code":"{}","message":"why"}}]])", code_word(c.code)));
      EXPECT_TRUE(j["stopped"].is_null());
      EXPECT_THAT(statuses(), ElementsAre("c:2=Picnic/pending"));
    }
  }
}

TEST_F(NamingPassTest, RerunIsServedFromTheCacheAndDecidedEventsAreLeftAlone) {
  add_event("c:1", 1);
  add_event("c:2", 2);
  add_event("c:3", 3);
  add_event("c:4", 0);  // no usable photo
  asker_.answers = {std::string("Birthday"), std::string("Zoo"), std::string("Museum")};
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->suggested, 3u);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_EQ(progress_.back().done, 4u);
  ASSERT_TRUE(db_.exec("UPDATE ai_name_suggestions SET status='rejected' WHERE key='c:2'"));

  asker_.calls = 0;
  progress_.clear();
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(asker_.calls, 0);
  // The rejected c:2 is no longer a candidate, which leaves c:1 and c:3 from the cache and c:4
  // skipped again for want of a photo.
  EXPECT_EQ(second->total, 3u);
  EXPECT_EQ(second->cached, 2u);
  EXPECT_EQ(second->skipped, 1u);
  EXPECT_EQ(second->suggested, 0u);
  std::vector<std::string> announced;
  for (const auto& p : progress_) announced.push_back(p.current);
  // Three events and the closing report.
  EXPECT_EQ(announced.size(), 4u);
  EXPECT_THAT(statuses(), ElementsAre("c:1=Birthday/pending", "c:2=Zoo/rejected", "c:3=Museum/pending"));
}

TEST_F(NamingPassTest, IdenticalSheetsShareOneCacheRow) {
  add_event("c:1", 7);
  add_event("c:2", 7);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // The first event's answer is cached during the run, so the second, with the same sheet, counts
  // as cached and not as suggested.
  EXPECT_EQ(r->suggested, 1u);
  EXPECT_EQ(r->cached, 1u);
  EXPECT_EQ(asker_.calls, 1);
  auto rows = db_.query_int64("SELECT count(*) FROM ai_name_cache");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 1);
}

TEST_F(NamingPassTest, DecisionDuringTheRunWins) {
  add_event("c:1", 1);
  add_event("c:2", 2);
  // The person rejects c:2's earlier suggestion while the run asks about c:1.
  ASSERT_TRUE(store_ai_suggestion(db_, 1, events_[1], "Old", "h"));
  // c:2 is still pending when the run starts, so it is a candidate; the hook rejects it before its
  // turn comes.
  asker_.on_call = [this] {
    if (asker_.calls == 1) {
      ASSERT_TRUE(db_.exec("UPDATE ai_name_suggestions SET status='rejected' WHERE key='c:2'"));
    }
  };
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // c:2 is still asked about and counted, but storing leaves a decided row alone, so "Old" stays
  // and "Picnic" is not written.
  EXPECT_EQ(r->suggested, 2u);
  EXPECT_THAT(statuses(), ElementsAre("c:1=Picnic/pending", "c:2=Old/rejected"));
}

TEST_F(NamingPassTest, LabelsCarryTheDateAndThePlace) {
  // The place is set only on the event in memory, and the label takes it from there. The date is
  // the first ten characters of the start time.
  add_event("n:1", 1, "place").place = "Lyon, France";
  add_event("c:2", 2);
  ASSERT_TRUE(run());
  ASSERT_EQ(progress_.size(), 3u);
  EXPECT_EQ(progress_[0].current, "2019-07-14 Lyon, France");
  EXPECT_EQ(progress_[1].current, "2019-07-14");
  // An announcement carries the number of events finished before it.
  EXPECT_EQ(progress_[1].done, 1u);
}

TEST_F(NamingPassTest, TurnedOffOrBrokenDatabaseEndsThePass) {
  // "true" does not turn the feature on, and neither does a missing row; the fixture's "1" does.
  ASSERT_TRUE(db::put_setting(db_, 1, db::kSettingAiNamesEnabled, "true"));
  auto off = run_ai_names(db_, pass_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), kAiDisabledText);
  ASSERT_TRUE(db_.exec("DELETE FROM settings"));
  EXPECT_EQ(run_ai_names(db_, pass_).error(), kAiDisabledText);

  add_event("c:1", 1);
  // The cache is read before the client is asked, so the pass ends with no call made. Unlike a
  // client error, a database error fails the whole pass.
  ASSERT_TRUE(db_.exec("DROP TABLE ai_name_cache"));
  auto broken = run();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), ::testing::HasSubstr("ai_name_cache"));
  EXPECT_EQ(asker_.calls, 0);
}

TEST(AiNamesErrorPayload, CodeIsTheWordBeforeTheFirstColon) {
  struct Case {
    const char* text;
    const char* code;
  };
  // Text before the first colon counts as a code only without blanks, so the database message
  // falls back to "error", as does text with no colon. A leading colon gives an empty code. The
  // message keeps the full text, code included.
  const Case cases[] = {
      {"ai_disabled: AI folder names are turned off", "ai_disabled"},
      {"no colon at all", "error"},
      {"database disk image is malformed: x", "error"},
      {": starts with a colon", ""},
      {"a:b:c", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json j = ai_names_error_json(c.text);
    EXPECT_EQ(j.dump(), Json({{"code", c.code}, {"message", c.text}}).dump());
  }
}

}  // namespace
}  // namespace pm::ai_names

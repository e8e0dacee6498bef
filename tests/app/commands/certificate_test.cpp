/*
 * Checks the certificate's numbers and wording at three levels. The word tests hand made-up values
 * to the formatting functions without a database. The statistics tests seed a job with sources,
 * files, ledger rows and sometimes a stored receipt, and read it back through card_statistics. The
 * command tests go through a Dispatcher and look at the JSON reply or the error text. The expected
 * totals of the last two levels come from Harness::seed(), so changing a file there changes the
 * numbers in several tests.
 */
#include "app/commands/certificate.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/card_inputs.hpp"
#include "app/state.hpp"
#include "core/apply/receipt.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Units step by 1000, and both the unit and the number of decimals follow the exact byte count,
// before rounding. So 9'999'999 still gets its decimal and prints as 10.0 MB, while 10'000'000
// prints as 10 MB. GB goes from two decimals to one at larger values, as in 1.50 GB and 15.0 GB.
// TB is the last unit here, so larger values keep growing in it, as in 1234.57 TB.
TEST(CertificateWords, SizesInDecimalUnits) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1 KB"},
      {999'499, "999 KB"},
      {999'999, "1000 KB"},  // rounded, not stepped up a unit
      {1'000'000, "1.0 MB"},
      {2'500'000, "2.5 MB"},
      {9'999'999, "10.0 MB"},
      {10'000'000, "10 MB"},
      {25'000'000, "25 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'500'000'000, "1.50 GB"},
      {15'000'000'000, "15.0 GB"},
      {999'949'999'999, "999.9 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {1'234'567'890'123'456, "1234.57 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_size_text(c.bytes), c.text) << c.bytes;
}

// Cents are left out when they are zero and otherwise take two digits: 12'000 gives $120 and
// 123'405 gives $1,234.05. Thousands are grouped in the dollar part.
TEST(CertificateWords, PricesFromCents) {
  const struct {
    std::uint64_t cents;
    const char* text;
  } cases[] = {
      {0, "$0"},          {5, "$0.05"},        {100, "$1"},
      {9'999, "$99.99"},  {12'000, "$120"},    {123'456'789, "$1,234,567.89"},
      {123'405, "$1,234.05"},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_price_text(c.cents), c.text) << c.cents;
}

// Builds figures for a plan that has not been applied; fields not set here keep their defaults,
// and rows change them as needed. The sources stay blank entries because the lines under test use
// just their number.
CertificateFigures figures_with(std::uint64_t dups, std::uint64_t files, std::uint64_t lost, std::size_t sources) {
  CertificateFigures f;
  f.stage = "plan";
  f.duplicates_found = dups;
  f.files_accounted_for = files;
  f.lost = lost;
  f.sources.resize(sources);
  return f;
}

// The closing certificate line needs two things at once: stage "library" and verified true. Either
// one alone reads as "library not built yet", and two rows cover those halves. The set-aside line
// depends on its own count and appears even when the build is unverified. Savings go into the
// receipt lines and never into the certificate lines of these rows.
TEST(CertificateWords, ReceiptAndCertificateLines) {
  auto savings = [](std::vector<std::string> ids) {
    auto s = compute_savings(ids);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(s) << s.error();
    return *s;
  };
  const struct {
    const char* name;
    CertificateFigures f;
    std::vector<std::string> receipt, certificate;
  } cases[] = {
      {"nothing at all", figures_with(0, 0, 0, 0),
       {"0 duplicates found", "0 B you can get back", "0 files accounted for", "0 lost"},
       {"0 files accounted for", "0 lost", "from 0 sources", "library not built yet"}},
      {"one of each: singular nouns", figures_with(1, 1, 1, 1),
       {"1 duplicate found", "0 B you can get back", "1 file accounted for", "1 lost"},
       {"1 file accounted for", "1 lost", "from 1 source", "library not built yet"}},
      {"thousands grouped, two sources",
       [] {
         auto f = figures_with(1'234, 12'345, 2, 2);
         // Prints as 1.50 GB, since the size goes through the same wording as the byte counts
         // tested above.
         f.bytes_you_can_get_back = 1'500'000'000;
         return f;
       }(),
       {"1,234 duplicates found", "1.50 GB you can get back", "12,345 files accounted for", "2 lost"},
       {"12,345 files accounted for", "2 lost", "from 2 sources", "library not built yet"}},
      {"built and read back, one set aside",
       [] {
         auto f = figures_with(3, 10, 0, 1);
         f.stage = "library";
         f.verified = true;
         f.set_aside = 1;
         return f;
       }(),
       {"3 duplicates found", "0 B you can get back", "10 files accounted for", "0 lost"},
       {"10 files accounted for", "0 lost", "from 1 source", "1 file set aside, not erased",
        "every library copy checked by reading it back"}},
      {"built but not verified reads as not built",
       [] {
         auto f = figures_with(0, 10, 0, 1);
         // The stage says library, but verified keeps its default of false, so the read-back line
         // must not appear.
         f.stage = "library";
         f.set_aside = 2;
         return f;
       }(),
       {"0 duplicates found", "0 B you can get back", "10 files accounted for", "0 lost"},
       {"10 files accounted for", "0 lost", "from 1 source", "2 files set aside, not erased",
        "library not built yet"}},
      {"verified but still a plan",
       [] {
         auto f = figures_with(0, 1, 0, 1);
         // The opposite half: verified is true while the stage is still the plan from
         // figures_with.
         f.verified = true;
         return f;
       }(),
       {"0 duplicates found", "0 B you can get back", "1 file accounted for", "0 lost"},
       {"1 file accounted for", "0 lost", "from 1 source", "library not built yet"}},
      {"two plans' savings",
       [&] {
         auto f = figures_with(0, 1, 0, 1);
         // The plans come from two different providers, as two plans of one provider are refused.
         // Their names are joined with a plus sign and the yearly prices added up.
         f.savings = savings({"google_one_2tb", "amazon_photos_1tb"});
         return f;
       }(),
       {"0 duplicates found", "0 B you can get back", "1 file accounted for", "0 lost",
        "$159.98/yr Google One + Amazon Photos you can cancel"},
       {"1 file accounted for", "0 lost", "from 1 source", "library not built yet"}},
      {"savings of nothing add no line",
       [&] {
         auto f = figures_with(0, 1, 0, 1);
         f.savings = savings({"google_one_100gb"});
         // Savings stay present with a zero amount, so this row tests the amount and not the
         // absence of savings.
         f.savings->usd_per_year_cents = 0;
         return f;
       }(),
       {"0 duplicates found", "0 B you can get back", "1 file accounted for", "0 lost"},
       {"1 file accounted for", "0 lost", "from 1 source", "library not built yet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receipt_lines(c.f), c.receipt);
    EXPECT_EQ(certificate_lines(c.f), c.certificate);
  }
}

// Each row is midnight UTC, the first instant of its day. A conversion through local time west of
// UTC would show the day before, turning January 1, 2027 into December 31, 2026.
TEST(CardInputs, DatesInUtcWords) {
  const struct {
    std::chrono::year_month_day day;
    const char* text;
  } cases[] = {
      {year(2026) / month(3) / day(5), "March 5, 2026"},
      {year(2027) / month(1) / day(1), "January 1, 2027"},
      {year(2024) / month(2) / day(29), "February 29, 2024"},
      {year(1999) / month(12) / day(31), "December 31, 1999"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_date_text(std::chrono::sys_days(c.day)), c.text);
}

// Both takeout kinds share one label, so a label cannot be turned back into a kind.
TEST(CardInputs, SourceKindLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"folder", "Folder"},           {"disk", "Disk"},
      {"takeout_zip", "Google Takeout"}, {"takeout_folder", "Google Takeout"},
      {"amazon", "Amazon Photos"},    {"icloud", "iCloud Photos"},
  };
  for (const auto& [kind, label] : cases) EXPECT_EQ(source_kind_label(kind), label) << kind;
}

struct Harness {
  // Declared first so that the folder outlives the app and the state created in it.
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  AppState* state = nullptr;
  Harness() {
    CommandTable t;
    register_certificate_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 2);
    state = &app.manage(test::new_test_state(data));
  }
  // Holds the database lock for one callback. If the lock fails, ASSERT returns from this method
  // alone: the callback is skipped, and whatever it was meant to fill keeps its initial value.
  // Calls are kept one after another, not nested, as seed() shows by closing its own before it
  // calls file().
  void with_db(const std::function<void(db::JobDatabase&)>& f) {
    auto db = lock_db(*state);
    ASSERT_TRUE(db);
    f(**db);
  }
  // Adds a file row and, unless `outcome` is null, its ledger row, and returns the id so that a
  // later file can name it as target. The hash is made from the path and not from content, so it
  // is the ledger row that makes b.jpg a copy of a.jpg.
  std::int64_t file(std::int64_t source, const std::string& rel, std::int64_t size, const char* outcome,
                    std::optional<std::int64_t> target = std::nullopt) {
    std::int64_t id = 0;
    with_db([&](db::JobDatabase& db) {
      test::FileRow r;
      r.job_id = state->job_id;
      r.source_id = source;
      r.rel_path = rel;
      r.size = size;
      r.blake3 = fmt::format("{:064x}", std::hash<std::string>{}(rel));
      id = test::add_file(db, r);
      if (outcome) test::add_ledger(db, state->job_id, id, outcome, target);
    });
    return id;
  }
  // Two sources: a folder with a kept photo, its proven copy and a photo
  // with no outcome; the whole disk "/" with one kept photo.
  void seed() {
    // Source 7 goes in before source 3, yet the figures are expected to list 3 first, so the
    // insertion order cannot pass for the right one. The trailing slash on the folder must not
    // leave its name empty.
    with_db([&](db::JobDatabase& db) {
      test::add_source(db, state->job_id, 7, "/home/me/Pictures/", "folder");
      test::add_source(db, state->job_id, 3, "/", "disk");
    });
    // Must come first, because the duplicate's ledger row points at this id.
    const auto kept = file(7, "a.jpg", 1000, "kept");
    file(7, "b.jpg", 1000, "duplicate_of", kept);
    // Without an outcome this file counts as lost, but its 50 bytes still belong to the input.
    file(7, "c.jpg", 50, nullptr);
    file(3, "d.jpg", 300, "kept");
  }
  // Writes a finished run directly into the table, without applying anything. The 123'456 freed
  // bytes match no sum of the seeded sizes, so a test can tell whether a figure came from the
  // receipt or from the files.
  void store_receipt(bool verified) {
    with_db([&](db::JobDatabase& db) {
      apply::Receipt r;
      r.library = "/lib";
      r.bytes_freed = 123'456;
      r.verified = verified;
      auto st = db.prepare(
          "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) "
          "VALUES (?1, '/lib', 'done', 'done', 0, 0, ?2)");
      ASSERT_TRUE(st);
      st->bind(1, state->job_id).bind_text(2, apply::serialize_receipt(r));
      ASSERT_TRUE(st->run());
    });
  }
};

TEST(CardStatistics, FiguresPerJobAndSource) {
  Harness h;
  h.seed();
  // Declared outside because with_db returns nothing; the callback fills it in.
  Result<CertificateFigures> f;
  h.with_db([&](db::JobDatabase& db) { f = card_statistics(db, h.state->job_id, {}); });
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->stage, "plan");
  EXPECT_EQ(f->files_total, 4u);
  // a.jpg, b.jpg and d.jpg have an outcome; c.jpg has none and is the one lost.
  EXPECT_EQ(f->files_accounted_for, 3u);
  EXPECT_EQ(f->lost, 1u);
  EXPECT_EQ(f->proven_copies, 1u);
  // Stated as a relation, since files set aside count as duplicates found alongside the proven
  // copies.
  EXPECT_EQ(f->duplicates_found, f->proven_copies + f->set_aside);
  // The sum of all four files, lost one included: 1000 + 1000 + 50 + 300.
  EXPECT_EQ(f->bytes_in, 2350u);
  EXPECT_EQ(f->bytes_you_can_get_back, 1000u);  // the proven copy's bytes, without a build
  EXPECT_FALSE(f->verified);
  // c.jpg has no ledger row, which is enough to make the ledger incomplete.
  EXPECT_FALSE(f->ledger_complete);
  EXPECT_FALSE(f->savings);
  ASSERT_EQ(f->sources.size(), 2u);
  const auto& disk = f->sources[0];
  EXPECT_EQ(disk.id, 3);
  EXPECT_EQ(disk.name, "/");  // a root without a last component is named whole
  EXPECT_EQ(disk.kind, "disk");
  EXPECT_EQ(disk.kind_label, "Disk");
  EXPECT_EQ(disk.files, 1u);
  EXPECT_EQ(disk.accounted, 1u);
  EXPECT_EQ(disk.bytes, 300u);
  const auto& folder = f->sources[1];
  EXPECT_EQ(folder.name, "Pictures");
  EXPECT_EQ(folder.kind_label, "Folder");
  EXPECT_EQ(folder.files, 3u);
  EXPECT_EQ(folder.accounted, 2u);
  // 1000 + 1000 + 50: the lost file counts towards bytes and files but not towards accounted.
  EXPECT_EQ(folder.bytes, 2050u);
}

// A stored receipt moves the stage to library whether or not it was verified; the flag is passed
// on separately. The bytes then come from the receipt and replace the 1000 that the plan alone
// would give.
TEST(CardStatistics, AStoredReceiptMakesTheStage) {
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified);
    // A fresh job per pass, so the second receipt is not stored beside the first.
    Harness h;
    h.seed();
    h.store_receipt(verified);
    Result<CertificateFigures> f;
    h.with_db([&](db::JobDatabase& db) { f = card_statistics(db, h.state->job_id, {}); });
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->stage, "library");
    EXPECT_EQ(f->verified, verified);
    EXPECT_EQ(f->bytes_you_can_get_back, 123'456u);
  }
}

TEST(CertificateCommand, RepliesFiguresAndLines) {
  Harness h;
  h.seed();
  auto r = h.d->call("certificate", {{"planIds", Json::array({"google_one_100gb"})}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  // Collected in stored order, so the order of the reply's keys is fixed along with their names.
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("certificate", "receipt_lines", "certificate_lines"));
  keys.clear();
  for (const auto& [k, v] : (*r)["certificate"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("stage", "files_total", "files_accounted_for", "lost",
                                           "duplicates_found", "proven_copies", "set_aside",
                                           "bytes_you_can_get_back", "bytes_in", "files_kept", "verified",
                                           "ledger_complete", "sources", "savings"));
  EXPECT_EQ((*r)["certificate"]["sources"][1],
            (Json{{"id", 7}, {"name", "Pictures"}, {"kind", "folder"}, {"kind_label", "Folder"}, {"files", 3},
                  {"accounted", 2}, {"bytes", 2050}}));
  // Kept in whole cents; the same 1999 appears as $19.99 in the last receipt line.
  EXPECT_EQ((*r)["certificate"]["savings"]["usd_per_year_cents"], 1999);
  EXPECT_EQ((*r)["receipt_lines"].back(), "$19.99/yr Google One you can cancel");
  EXPECT_EQ((*r)["certificate_lines"],
            Json::array({"3 files accounted for", "1 lost", "from 2 sources", "library not built yet"}));

  // An empty list is a valid request that gives null savings, unlike a missing list, which is
  // refused.
  auto none = h.d->call("certificate", {{"planIds", Json::array()}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE((*none)["certificate"]["savings"].is_null());
  // The four standing lines, without the savings line that the first call ended with.
  EXPECT_EQ((*none)["receipt_lines"].size(), 4u);
}

// The first two rows have the wrong shape, so the error names the argument. The last two are
// proper lists, refused for the plans they hold.
TEST(CertificateCommand, Refusals) {
  Harness h;
  const struct {
    const char* name;
    Json args;
    const char* says;
  } cases[] = {
      {"no plan list", Json::object(), "invalid args `planIds` for command `certificate`"},
      {"not a list", {{"planIds", "google_one_100gb"}}, "invalid args `planIds`"},
      {"an unknown plan", {{"planIds", Json::array({"nope"})}}, "unknown plan id: nope"},
      {"two plans of one provider", {{"planIds", Json::array({"google_one_100gb", "google_one_2tb"})}},
       "choose one Google One plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.d->call("certificate", c.args);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace pm::app

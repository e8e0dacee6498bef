/*
 * Checks the text of a diagnostics report and the log excerpt that goes with it. The report tests
 * pass the log, the home folder and the creation time in as arguments, so the expected text can be
 * fixed. The log tests write files of known size to a temporary folder, work out separately which
 * bytes must come back, and then try the cutting rule by itself through read_file_tail.
 */
#include "core/diagnostics/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace pm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Built from the values in base() and the creation time the tests pass in; a change to either, or
// to the report's wording, has to be matched here byte for byte.
constexpr std::string_view kHeader =
    "Photo Marmix diagnostics\n"
    "No photos, file names or folder names are in this report: the home folder is shown as ~ and\n"
    "paths keep only their extension. Read it before you send it.\n"
    "\n"
    "Created: 2026-03-01T09:30:00Z\n"
    "App version: 0.9.1\n"
    "System: linux Test OS 6.1 (x86_64)\n"
    "\n";

DiagnosticsReport base() { return DiagnosticsReport{"0.9.1", "linux Test OS 6.1", "x86_64", {}, {}}; }

TEST(DiagnosticsReportText, EmptySectionsKeepTheirHeadings) {
  EXPECT_EQ(write_diagnostics_report_at(base(), "", std::nullopt, "2026-03-01T09:30:00Z"),
            std::string(kHeader) + "[settings]\n\n[counts]\n\n[recent log]\n");
}

TEST(DiagnosticsReportText, SettingsCountsAndLogAreScrubbed) {
  auto r = base();
  // The first three keys are to be shown and the other six left out. Mixed case and passwordless
  // show that the match ignores case and finds a word inside a longer one.
  r.settings = {{"onboarded", "1"},
                {"job1.ai_names.cli_path", "/home/ann/bin/tool"},
                {"job1.library", "/home/ann/Pictures/Library"},
                {"job1.api_KEY", "k"},
                {"job1.Token", "t"},
                {"SECRET.x", "s"},
                {"job2.passwordless", "p"},
                {"job1.device_id", "d"},
                {"user.Email", "e"}};
  r.counts = {{"sources", "2"}, {"source 1 kind", "folder"}, {"note", "/home/ann/a.jpg"}};
  const std::string log = "2026-03-01T09:00:00Z INFO  started\n2026-03-01T09:00:01Z ERROR could not open /home/ann/x/y.png";
  const std::string text = write_diagnostics_report_at(r, log, "/home/ann", "2026-03-01T09:30:00Z");

  EXPECT_TRUE(text.starts_with(kHeader));
  EXPECT_THAT(text, HasSubstr("[settings]\nonboarded = 1\njob1.ai_names.cli_path = ~/"));
  EXPECT_THAT(text, HasSubstr("\njob1.library = ~/"));
  // Key names are searched for rather than values, because values such as k and s also occur in
  // the header's words.
  for (const char* secret : {"api_KEY", "Token", "SECRET", "passwordless", "device_id", "Email"})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(text, HasSubstr("\n\n[counts]\nsources = 2\nsource 1 kind = folder\nnote = ~/"));
  EXPECT_THAT(text, HasSubstr("*.jpg"));
  EXPECT_THAT(text, HasSubstr("\n\n[recent log]\n2026-03-01T09:00:00Z INFO  started\n"));
  EXPECT_THAT(text, HasSubstr("*.png"));
  EXPECT_THAT(text, Not(HasSubstr("/home/ann")));
  EXPECT_THAT(text, Not(HasSubstr("Pictures")));
  EXPECT_TRUE(text.ends_with("\n")) << "a final line feed is added";
}

TEST(DiagnosticsReportText, SecretKeyWords) {
  // monkey holds key and emails holds email, so both count as secret: a harmless setting may be
  // hidden by the match.
  const struct {
    const char* key;
    bool secret;
  } cases[] = {{"job1.ai_names.cli_path", false}, {"onboarded", false}, {"monkey", true},
               {"job3.TOKEN", true},               {"x.Device", true},   {"emails", true}};
  for (const auto& c : cases) EXPECT_EQ(is_secret_setting_key(c.key), c.secret) << c.key;
}

std::string lines(char tag, std::size_t bytes) {
  // Lines of 64 bytes: tag, a number, padding, line feed.
  std::string out;
  // For 1000 bytes the loop makes 16 lines (1024 bytes) and the final resize cuts the last one to
  // 40 bytes with no line feed; a multiple of 64 ends on a whole line.
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    std::string l = std::string(1, tag) + std::to_string(i);
    l.resize(63, '.');
    out += l + '\n';
  }
  out.resize(bytes);
  return out;
}

TEST(RecentLog, BudgetSpansBothGenerations) {
  const struct {
    const char* name;
    std::size_t current, older;  // sizes; 0: no file
  } cases[] = {
      {"no log files", 0, 0},
      {"small current only", 1000, 0},
      {"current over budget", 300 * 1024, 50 * 1024},
      {"small current after a big older log", 10 * 1024, 900 * 1024},
      {"current exactly the budget", 256 * 1024, 10 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string cur = lines('c', c.current), old = lines('o', c.older);
    if (c.current) dir.write("photo-marmix.log", cur);
    if (c.older) dir.write("photo-marmix.1.log", old);
    const std::string got = read_recent_log(dir.path());

    // Expected: the current log's last 256 KiB from a line start, then the
    // older log's tail in the bytes left, from a line start.
    std::string cur_part = cur;
    // With 300 KiB the cut falls exactly on a line start, yet the tail's first line is dropped all
    // the same, leaving 262144 - 64 = 262080 bytes.
    if (cur.size() > kRecentLogBytes) {
      cur_part = cur.substr(cur.size() - kRecentLogBytes);
      cur_part.erase(0, cur_part.find('\n') + 1);
    }
    std::string old_part;
    if (cur_part.size() < kRecentLogBytes) {
      // In that case 64 bytes are left, the older log's last line fills them and is dropped too,
      // so nothing is added. After a 10 KiB current log 251904 bytes are left and 251840 are used.
      const std::size_t n = kRecentLogBytes - cur_part.size();
      old_part = old;
      if (old.size() > n) {
        old_part = old.substr(old.size() - n);
        old_part.erase(0, old_part.find('\n') + 1);
      }
    }
    EXPECT_EQ(got.size(), old_part.size() + cur_part.size());
    EXPECT_TRUE(got == old_part + cur_part);
    EXPECT_LE(got.size(), kRecentLogBytes);
  }
}

TEST(RecentLog, FileTailCutsAtALineStartAndReplacesBrokenCharacters) {
  test::TempDir dir;
  // The last 9 of the 13 bytes in the second case start with the t of first, so that broken line
  // goes. The third text has 12 bytes; its last 11 start with the second byte of é, and with no
  // line feed to cut at, that stray byte becomes U+FFFD.
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {"shorter than n", "a\nb\n", 10, "a\nb\n"},
      {"cut inside the first line", "first\nsecond\n", 9, "second\n"},
      {"cut without a line feed keeps all", "é-long-line", 11, "\xef\xbf\xbd-long-line"},
      {"exactly n", "ab\ncd", 5, "ab\ncd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = read_file_tail(dir.write("f.log", c.bytes), c.n);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, c.text);
  }
  // A missing file is an error here, while read_recent_log gives an empty text for a folder
  // without logs.
  auto missing = read_file_tail(dir / "none.log", 10);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("(os error 2)"));
}

}  // namespace
}  // namespace pm

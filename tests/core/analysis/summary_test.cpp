/*
 * Checks the JSON text of an AnalysisSummary in both directions. Writing is compared with literal
 * texts, so key order and number format are fixed along with the values. Reading goes through a
 * table of accepted and refused texts, and each accepted result is compared by writing it out
 * again beside an expected summary. That comparison is only as good as the writer, which is why
 * the literal texts for an empty and a filled summary matter to the reading tests too. A last test
 * sends one summary through both directions.
 */
#include "core/analysis/summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/base/json.hpp"

namespace pm::analysis {
namespace {

// A default summary still writes one entry for each of the seven classes, in slot order, so a
// consumer finds a class that never occurred as zeros and not as a missing entry.
TEST(AnalysisSummaryJson, EmptyComparisonListsAllSevenClasses) {
  EXPECT_EQ(write_analysis_summary(AnalysisSummary{}),
            R"({"files":0,"assets":0,"live_photos":0,"raw_jpeg":0,"with_sidecars":0,"duplicates":0,)"
            R"("hard_links":0,"merged":0,"auto_bytes":0,"classes":[)"
            R"({"class":"duplicate","groups":0,"files":0,"bytes":0},)"
            R"({"class":"same_photo","groups":0,"files":0,"bytes":0},)"
            R"({"class":"resaved","groups":0,"files":0,"bytes":0},)"
            R"({"class":"smaller_copy","groups":0,"files":0,"bytes":0},)"
            R"({"class":"burst","groups":0,"files":0,"bytes":0},)"
            R"({"class":"lookalike","groups":0,"files":0,"bytes":0},)"
            R"({"class":"screenshot","groups":0,"files":0,"bytes":0}],)"
            R"("candidate_clusters":0,"hash_pairs":0,"burst_links":0,"pixel_checks":0,"digest_checks":0,)"
            R"("stored_checks":0,"stored_declined":0,"source_reads":0,"source_read_bytes":0,"side_reads":0,)"
            R"("side_read_bytes":0,"thumbs_rendered":0,"too_large":0,"decode_failed":0,)"
            R"("decode_peak_bytes":0,"resumed_clusters":0,"ledger_complete":false,"elapsed_secs":0.0})");
}

TEST(AnalysisSummaryJson, FilledComparison) {
  AnalysisSummary s;
  // Distinct values, so a value written under the wrong key shows.
  s.files = 1;
  s.assets = 2;
  s.live_photos = 3;
  s.raw_jpeg = 4;
  s.with_sidecars = 5;
  s.duplicates = 6;
  s.hard_links = 7;
  s.merged = 8;
  // Larger than 32 bits can hold (4,294,967,295), so a count narrowed on its way to the text would
  // come out as another number.
  s.auto_bytes = 9'000'000'000ull;
  // Only the three counts are set, so the class names in the expected text depend on what a fresh
  // slot holds or on its position. Slot 4, for example, must come out as "burst" with 14, 24 and
  // 34.
  for (std::size_t i = 0; i < s.classes.size(); ++i) {
    s.classes[i].groups = 10 + i;
    s.classes[i].files = 20 + i;
    s.classes[i].bytes = 30 + i;
  }
  s.candidate_clusters = 11;
  s.hash_pairs = 12;
  s.burst_links = 13;
  s.pixel_checks = 14;
  s.digest_checks = 15;
  s.stored_checks = 16;
  s.stored_declined = 17;
  s.source_reads = 18;
  s.source_read_bytes = 19;
  s.side_reads = 20;
  s.side_read_bytes = 21;
  s.thumbs_rendered = 22;
  s.too_large = 23;
  s.decode_failed = 24;
  s.decode_peak_bytes = 25;
  s.resumed_clusters = 26;
  s.ledger_complete = true;
  // A whole number on purpose: it has to be written as 12.0, not 12, or a JSON reader would take
  // it for an integer.
  s.elapsed_secs = 12.0;
  const std::string text = write_analysis_summary(s);
  EXPECT_EQ(text,
            R"({"files":1,"assets":2,"live_photos":3,"raw_jpeg":4,"with_sidecars":5,"duplicates":6,)"
            R"("hard_links":7,"merged":8,"auto_bytes":9000000000,"classes":[)"
            R"({"class":"duplicate","groups":10,"files":20,"bytes":30},)"
            R"({"class":"same_photo","groups":11,"files":21,"bytes":31},)"
            R"({"class":"resaved","groups":12,"files":22,"bytes":32},)"
            R"({"class":"smaller_copy","groups":13,"files":23,"bytes":33},)"
            R"({"class":"burst","groups":14,"files":24,"bytes":34},)"
            R"({"class":"lookalike","groups":15,"files":25,"bytes":35},)"
            R"({"class":"screenshot","groups":16,"files":26,"bytes":36}],)"
            R"("candidate_clusters":11,"hash_pairs":12,"burst_links":13,"pixel_checks":14,"digest_checks":15,)"
            R"("stored_checks":16,"stored_declined":17,"source_reads":18,"source_read_bytes":19,"side_reads":20,)"
            R"("side_read_bytes":21,"thumbs_rendered":22,"too_large":23,"decode_failed":24,)"
            R"("decode_peak_bytes":25,"resumed_clusters":26,"ledger_complete":true,"elapsed_secs":12.0})");
  // The literal comparison does not prove that the text is valid JSON, so a general parser reads
  // it as well.
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // Nine counts, the class list, sixteen more counts, ledger_complete and elapsed_secs make 28
  // keys. The positional array cases further down rely on the same number and order.
  EXPECT_EQ(parsed->size(), 28u);
  EXPECT_TRUE((*parsed)["elapsed_secs"].is_number_float());
}

// Covers the number format alone. Whole values keep ".0", and 0.001 stays a plain decimal with no
// exponent.
TEST(AnalysisSummaryJson, ElapsedSecondsKeepTheirFraction) {
  const struct {
    double secs;
    // The tail includes the closing brace, so it also pins elapsed_secs as the last key.
    const char* tail;
  } cases[] = {{0.0, R"("elapsed_secs":0.0})"}, {1.25, R"("elapsed_secs":1.25})"},
               {3600.0, R"("elapsed_secs":3600.0})"}, {0.001, R"("elapsed_secs":0.001})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    AnalysisSummary s;
    s.elapsed_secs = c.secs;
    const std::string text = write_analysis_summary(s);
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
  }
}

// One table holds both outcomes: a row with `says` must be refused with that text in the error,
// the others must give the defaults as changed by `expect`. Objects are matched by key and arrays
// by position, for the summary and for a class count alike.
TEST(AnalysisSummaryJson, ReadsBackWhatWasStored) {
  using Expect = std::function<void(AnalysisSummary&)>;
  const struct {
    const char* name;
    std::string text;
    Expect expect;     // the defaults changed by this; unused when `says` is set
    const char* says;  // part of the error, for text that must fail
  } cases[] = {
      {"an empty object takes every default", "{}", [](AnalysisSummary&) {}, nullptr},
      {"an empty array takes every default", " [ ] ", [](AnalysisSummary&) {}, nullptr},
      {"keys in any order", R"({"elapsed_secs":2.5,"ledger_complete":true,"files":3})",
       [](AnalysisSummary& s) {
         // Keys that are absent from the text keep their defaults, so only these three differ.
         s.elapsed_secs = 2.5;
         s.ledger_complete = true;
         s.files = 3;
       },
       nullptr},
      {"an unknown key is skipped, whatever it holds", R"({"later":[1,{"files":9,"x":[[]]}],"files":3,"z":null})",
       [](AnalysisSummary& s) { s.files = 3; }, nullptr},
      {"an array of three numbers", "[1,2,3]",
       [](AnalysisSummary& s) {
         // Array values follow the written key order, and a short array leaves the rest at their
         // defaults.
         s.files = 1;
         s.assets = 2;
         s.live_photos = 3;
       },
       nullptr},
      {"a subset of classes fills its own slots",
       R"({"classes":[{"class":"burst","groups":1,"files":2,"bytes":3},["duplicate",4,5,6]]})",
       [](AnalysisSummary& s) {
         // The slot follows from the class, not from the position in the text: "burst" comes first
         // in the list but lands in slot 4, and "duplicate" comes second and lands in slot 0.
         s.classes[4] = {AnalysisClass::burst, 1, 2, 3};
         s.classes[0] = {AnalysisClass::duplicate, 4, 5, 6};
       },
       nullptr},
      {"a class count in any key order",
       R"({"classes":[{"bytes":3,"files":2,"groups":1,"class":"screenshot","later":0}]})",
       [](AnalysisSummary& s) { s.classes[6] = {AnalysisClass::screenshot, 1, 2, 3}; }, nullptr},
      {"whole and negative elapsed seconds", R"({"elapsed_secs":-3})",
       [](AnalysisSummary& s) { s.elapsed_secs = -3.0; }, nullptr},
      {"a count of 2^64-1", R"({"auto_bytes":18446744073709551615})",
       [](AnalysisSummary& s) { s.auto_bytes = 18446744073709551615ull; }, nullptr},
      {"files twice", R"({"files":1,"assets":2,"files":1})", {}, "\"files\" is given twice"},
      {"a class count without bytes", R"({"classes":[{"class":"burst","groups":1,"files":2}]})", {},
       "no \"bytes\""},
      {"a class count list without bytes", R"({"classes":[["burst",1,2]]})", {}, "no \"bytes\""},
      {"a class count list of five values", R"({"classes":[["burst",1,2,3,4]]})", {}, "more than four"},
      {"a class count key twice", R"({"classes":[{"class":"burst","groups":1,"groups":1,"files":2,"bytes":3}]})",
       {}, "\"groups\" twice"},
      {"a class counted twice",
       R"({"classes":[["burst",1,2,3],["burst",1,2,3]]})", {}, "\"burst\" is counted twice"},
      {"an unknown class", R"({"classes":[["copies",1,2,3]]})", {}, "unknown class"},
      {"text after the value", R"({"files":1} x)", {}, "parse error"},
      {"a second value", "{}{}", {}, "parse error"},
      {"not JSON", R"({"files":)", {}, "parse error"},
      {"a text at the top", R"("files")", {}, "not a JSON object or array"},
      {"a negative count", R"({"files":-1})", {}, "\"files\" is not a non-negative integer"},
      {"a count with a fraction", R"({"merged":1.5})", {}, "\"merged\" is not a non-negative integer"},
      {"a count as text", R"({"merged":"1"})", {}, "\"merged\" is not a non-negative integer"},
      {"a count of null", R"({"merged":null})", {}, "\"merged\" is not a non-negative integer"},
      {"ledger_complete as a number", R"({"ledger_complete":1})", {}, "\"ledger_complete\" is not true or false"},
      {"elapsed_secs as text", R"({"elapsed_secs":"1"})", {}, "\"elapsed_secs\" is not a number"},
      {"classes as an object", R"({"classes":{}})", {}, "\"classes\" is not a list"},
      {"a class count as a number", R"({"classes":[1]})", {}, "not an object or a list"},
      {"an array of all 28 values",
       R"([1,0,0,0,0,0,0,0,0,[["lookalike",1,2,3]],0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7,true,0.5])",
       [](AnalysisSummary& s) {
         // Position 1 is files, position 10 the class list and position 26 resumed_clusters,
         // followed by the flag and the seconds. A field inserted in the middle would shift these
         // values and fail here.
         s.files = 1;
         s.classes[5] = {AnalysisClass::lookalike, 1, 2, 3};
         s.resumed_clusters = 7;
         s.ledger_complete = true;
         s.elapsed_secs = 0.5;
       },
       nullptr},
      {"an array of 29 values", "[0,0,0,0,0,0,0,0,0,[],0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,false,0.5,0]", {},
       "more than 28 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_analysis_summary(c.text);
    // Refused texts have to be finished before `expect` is used: their rows leave it empty, and
    // calling an empty std::function throws.
    if (c.says) {
      ASSERT_FALSE(read);
      // Only a part of the message is compared, so its wording around that part may change freely.
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.says));
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // Starts from the defaults, so a field the reader set without being asked to shows up as a
    // difference.
    AnalysisSummary want;
    c.expect(want);
    // The written form covers every field, the class slots included.
    EXPECT_EQ(write_analysis_summary(*read), write_analysis_summary(want));
  }
}

// Goes from summary to text and back with values in several kinds of field, including a count
// beyond 32 bits and a fraction.
TEST(AnalysisSummaryJson, WrittenSummaryReadsBackTheSame) {
  AnalysisSummary s;
  s.files = 1;
  s.assets = 2;
  s.duplicates = 6;
  s.auto_bytes = 9'000'000'000ull;
  // Slot i must hold the class whose value is i, because the reader places counts by class. Slot
  // 6, for example, gets 6, 12 and 18.
  for (std::size_t i = 0; i < s.classes.size(); ++i) s.classes[i] = {static_cast<AnalysisClass>(i), i, 2 * i, 3 * i};
  s.decode_failed = 24;
  s.resumed_clusters = 26;
  s.ledger_complete = true;
  s.elapsed_secs = 0.1 + 0.2;  // not a short decimal: the written digits must give it back exactly
  const std::string text = write_analysis_summary(s);
  auto read = read_analysis_summary(text);
  ASSERT_TRUE(read) << read.error();
  // Equal texts alone would not show lost digits: had 0.1 + 0.2 been written as 0.3, it would read
  // back as 0.3 and be written as 0.3 again.
  EXPECT_EQ(write_analysis_summary(*read), text);
  // Therefore the double itself is compared, exactly and without a tolerance; the sum is
  // 0.30000000000000004, not 0.3.
  EXPECT_EQ(read->elapsed_secs, s.elapsed_secs);
  EXPECT_EQ(read->classes, s.classes);
}

}  // namespace
}  // namespace pm::analysis

// The copy phase: names chosen against the job's records and the library
// folder, copies adopted or made on the pipeline, error lines in plan order,
// and a phase that fails in the middle of any write.
#include "core/apply/plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/db/accessors.hpp"
#include "core/fs/scratch.hpp"
#include "core/hash/hash.hpp"
#include "core/library/staged.hpp"
#include "core/repair/enrich.hpp"
#include "tests/core/apply/copy_phase_helpers.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::apply {
namespace {

using test_world::Added;
using test_world::World;

// Makes the missing parent folders, then replaces whatever the file held. The stream is a
// temporary, so it is flushed and closed before put returns and the next step can read the bytes.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const std::filesystem::path& path) { return io::read_regular_file(path.c_str()).value_or("<none>"); }

// Each case gets its own folder and World, because names already recorded or present on disk
// change which names are free. The case arranges sources and library, runs the phase once, and
// then its records, error lines and files are compared.
TEST(CopyPlan, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    // Compared as a whole map, so a source left out of it must have no record at all.
    std::map<std::string, std::string> placed;  // rel_path -> dest_path
    // Compared by prefix, which leaves the system's own wording after "{a}/0gone.jpg: " open. Each
    // entry must contain "{a}": replace throws when the search finds nothing.
    std::vector<std::string> errors;            // "{a}" stands for source a's folder
    std::map<std::string, std::string> on_disk;  // library-relative -> bytes afterwards
  };
  const Case cases[] = {
      {"names differing only in letter case get a number, in plan order",
       [](World& w) {
         // The two names are equal once case is ignored, so only the first may keep its plain
         // name. The second keeps its own spelling and gets the number before the extension:
         // img_1.jpg becomes img_1 (2).jpg, even where the file system would hold both.
         w.add("IMG_1.JPG", "upper");
         w.add("img_1.jpg", "lower");
       },
       {{"IMG_1.JPG", "2021/07/IMG_1.JPG"}, {"img_1.jpg", "2021/07/img_1 (2).jpg"}},
       {},
       {{"2021/07/IMG_1.JPG", "upper"}, {"2021/07/img_1 (2).jpg", "lower"}}},
      {"a name recorded by an earlier run is never reused after its file was deleted",
       [](World& w) {
         // The old file serves only as the owner of two recorded names whose files do not exist.
         // Its record stays in the table, which is why old.jpg still appears among the placed
         // files.
         const auto old = w.add("old.jpg", std::nullopt, {.no_hash = true});
         ASSERT_TRUE(db::insert_library_file(w.db, 1, old, "2021/07/x.jpg", std::string(64, '0'), 1));
         // Names of extras are taken as well, so y.jpg has to move on although library_files never
         // mentions that name.
         ASSERT_TRUE(db::insert_library_extra(w.db, 1, {"2021/07/y.jpg", old, "jpeg_head", std::string(64, '0'), 1}));
         // Takes the old file out of the kept ones so that this run does not try to copy it. It
         // has to come before the two adds below, or their ledger rows would go too.
         ASSERT_TRUE(w.db.exec("DELETE FROM ledger WHERE outcome='kept'"));
         w.add("x.jpg", "x bytes");
         w.add("y.jpg", "y bytes");
       },
       {{"old.jpg", "2021/07/x.jpg"}, {"x.jpg", "2021/07/x (2).jpg"}, {"y.jpg", "2021/07/y (2).jpg"}},
       {},
       {{"2021/07/x (2).jpg", "x bytes"}, {"2021/07/y (2).jpg", "y bytes"}, {"2021/07/x.jpg", "<none>"}}},
      {"a folder or a link in the way pushes the copy on; the link is not followed",
       [](World& w) {
         // A folder under the wanted name can be neither adopted nor replaced, so f.jpg has to
         // take the next number.
         std::filesystem::create_directories(w.lib() / "2021/07/f.jpg");
         // The link's target holds exactly the bytes of the source. Were the link followed, l.jpg
         // would look like an identical copy and be adopted, and no l (2).jpg would appear.
         put(w.lib() / "elsewhere.jpg", "l bytes");
         std::filesystem::create_symlink(w.lib() / "elsewhere.jpg", w.lib() / "2021/07/l.jpg");
         w.add("f.jpg", "f bytes");
         w.add("l.jpg", "l bytes");
       },
       {{"f.jpg", "2021/07/f (2).jpg"}, {"l.jpg", "2021/07/l (2).jpg"}},
       {},
       // The link is still no regular file: nothing was written through it.
       {{"2021/07/f (2).jpg", "f bytes"}, {"2021/07/l (2).jpg", "l bytes"}, {"2021/07/l.jpg", "<none>"},
        {"elsewhere.jpg", "l bytes"}}},
      {"same size with other bytes is kept beside; identical bytes are adopted",
       [](World& w) {
         // Both files are five bytes long, so the size cannot tell them apart and only the content
         // decides. OTHER stays untouched and the source goes to o (2).jpg, while s.jpg is
         // recorded under the name it already has.
         put(w.lib() / "2021/07/o.jpg", "OTHER");
         put(w.lib() / "2021/07/s.jpg", "same!");
         w.add("o.jpg", "other");
         w.add("s.jpg", "same!");
       },
       {{"o.jpg", "2021/07/o (2).jpg"}, {"s.jpg", "2021/07/s.jpg"}},
       {},
       {{"2021/07/o.jpg", "OTHER"}, {"2021/07/o (2).jpg", "other"}, {"2021/07/s.jpg", "same!"}}},
      {"a light-keyed file at its name is hashed from its source and adopted",
       [](World& w) {
         // The bytes in the library equal those of the source, so the plain name is expected.
         // Taking the file for a stranger would give k (2).jpg instead.
         put(w.lib() / "2021/07/k.jpg", "light bytes");
         w.add("k.jpg", "light bytes", {.light = true});
       },
       {{"k.jpg", "2021/07/k.jpg"}},
       {},
       {{"2021/07/k.jpg", "light bytes"}}},
      {"a leftover partial file is removed before the copy",
       [](World& w) {
         // The leftover has the final name plus ".partial". It must neither push the copy to
         // another number nor remain beside the finished file.
         put(w.lib() / "2021/07/p.jpg.partial", "half");
         w.add("p.jpg", "whole");
       },
       {{"p.jpg", "2021/07/p.jpg"}},
       {},
       {{"2021/07/p.jpg", "whole"}, {"2021/07/p.jpg.partial", "<none>"}}},
      {"a member without a digest names the archive and the member",
       [](World& w) { w.add("Photos.zip", std::nullopt, {.no_hash = true, .zip_entry = "DCIM/a.jpg"}); },
       {},
       {"{a}/Photos.zip!DCIM/a.jpg: no BLAKE3 from the scan"},
       {}},
      {"error lines come back in plan order, from planning and from copying",
       [](World& w) {
         w.add("0gone.jpg", std::nullopt);  // its source is missing: the copy fails
         // This error is known at planning, before the copy of 0gone.jpg has failed, yet its line
         // must come second. Lines gathered in the order they arise would be the wrong way round.
         w.add("1nohash.jpg", std::nullopt, {.no_hash = true});
         // Shows that the failures of two earlier files do not keep a later one from being copied.
         w.add("2fine.jpg", "fine");
       },
       {{"2fine.jpg", "2021/07/2fine.jpg"}},
       {"{a}/0gone.jpg: ", "{a}/1nohash.jpg: no BLAKE3 from the scan"},
       {{"2021/07/2fine.jpg", "fine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir dir;
    World w(dir.path());
    c.arrange(w);
    w.freeze_sources();
    auto errors = w.run();
    // Two levels of failure: an error here means that the phase itself stopped, while trouble with
    // single files comes back as lines in a successful result.
    ASSERT_TRUE(errors) << errors.error();
    // Stops the test on a different count, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(errors->size(), c.errors.size()) << ::testing::PrintToString(*errors);
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      std::string want = c.errors[i];
      want.replace(want.find("{a}"), 3, w.source_folder(1));
      EXPECT_TRUE((*errors)[i].starts_with(want)) << (*errors)[i];
    }
    EXPECT_EQ(w.placed(), c.placed);
    for (const auto& [rel, bytes] : c.on_disk) EXPECT_EQ(read(w.lib() / rel), bytes) << rel;
    // Every recorded copy holds its recorded digest.
    for (const auto& row : w.column("SELECT dest_path || '|' || blake3 FROM library_files")) {
      // The first bar ends the path, so no library path in the table may contain one.
      const auto bar = row.find('|');
      const auto on_disk = read(w.lib() / row.substr(0, bar));
      // A record may outlive its file, as in the case of the deleted x.jpg, and then there are no
      // bytes to check.
      if (on_disk != "<none>") {
        EXPECT_EQ(hash::blake3_hex(on_disk), row.substr(bar + 1)) << row;
      }
    }
  }
}

// Calls the planning step directly with rows made by hand. No file of these sizes exists: the
// decision is taken from the row and the recorded facts alone. The limit is 256 * 1024 * 1024 =
// 268435456 bytes and is itself still allowed.
TEST(CopyPlan, EnrichedInPlaceUpTo256MiB) {
  pm::test::TempDir dir;
  World w(dir.path());
  struct Case {
    const char* name;
    // The last two cases use 1000 bytes, far below the limit, so that health or the extension must
    // be what decides.
    std::int64_t size;
    bool healthy;
    const char* ext;
    bool in_place;
  };
  const Case cases[] = {
      {"exactly 256 MiB", 268'435'456, true, "jpg", true},
      {"one byte more", 268'435'457, true, "JPG", false},
      {"an image that does not decode", 1000, false, "jpg", false},
      {"not a JPEG", 1000, true, "heic", false},
  };
  std::vector<library::CopyPlanRow> rows;
  for (const Case& c : cases) {
    library::CopyPlanRow row;
    // The row is not yet in the list, so the ids run 1, 2, 3, 4. The same id is the key under
    // which the date and the facts are stored below.
    row.id = static_cast<std::int64_t>(rows.size()) + 1;
    row.source_id = 1;
    row.rel_path = std::string(c.name) + ".x";
    row.size = c.size;
    row.healthy = c.healthy;
    // A row without a digest would become an error line instead of an item, and the count checked
    // below would fail.
    row.blake3 = std::string(64, 'a');
    // All rows get the same date, so a difference in the result cannot come from it.
    w.inputs.effective[row.id].date = dates::parse_stored_date_time("2019-07-04 18:30:05");
    w.inputs.facts[row.id].ext = c.ext;
    rows.push_back(row);
  }
  auto planned = plan_copy_items(w.db, 1, w.setup, rows);
  ASSERT_TRUE(planned) << planned.error();
  // Items are expected in row order, one for each row; the loop below matches them with the cases
  // by index.
  ASSERT_EQ(planned->items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(planned->items[i].enrich_in_place, cases[i].in_place) << cases[i].name;
}

// The hook runs before a worker takes an item, so any item at all fails the test. The rows are
// passed in empty rather than collected from the database.
TEST(CopyPlan, AnEmptyPlanStartsNoWriter) {
  pm::test::TempDir dir;
  World w(dir.path());
  w.setup.workers.before_item = [](std::size_t) { ADD_FAILURE() << "a writer ran"; };
  auto errors = plan_library_copy(w.db, 1, w.setup, {});
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_TRUE(errors->empty());
}

TEST(CopyPlan, PausedBeforeTheCallPlansNothing) {
  pm::test::TempDir dir;
  World w(dir.path());
  w.add("a.jpg", "bytes");
  // Set before the run, so the phase has to notice it before it makes the first folder. A pause is
  // returned as the error "paused", not as a line for some file.
  w.pause.cancel();
  auto errors = w.run();
  ASSERT_FALSE(errors);
  EXPECT_EQ(errors.error(), "paused");
  EXPECT_FALSE(std::filesystem::exists(w.lib() / "2021")) << "a folder was made";
}

// Plays a race between planning and copying: the name is free when it is chosen and taken when the
// copy is to be put there. The foreign file must survive, and ours must stay open for a later run.
TEST(CopyPlan, ATargetAnotherProgramCreatesAfterPlanningIsLeftAlone) {
  pm::test::TempDir dir;
  World w(dir.path());
  w.add("a.jpg", "ours");
  w.freeze_sources();
  // The hook runs after the plan is complete and before the item is copied, which makes the race
  // happen every time without relying on timing.
  w.setup.workers.before_item = [&](std::size_t) { put(w.lib() / "2021/07/a.jpg", "theirs"); };
  auto errors = w.run();
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(*errors, (std::vector<std::string>{
                         w.source_folder(1) +
                         "/a.jpg: 2021/07/a.jpg appeared in the library meanwhile; resume to pick another name"}));
  EXPECT_EQ(read(w.lib() / "2021/07/a.jpg"), "theirs");
  // No record may be left behind, for it would claim the other program's file as our copy and keep
  // a.jpg from being planned again.
  EXPECT_TRUE(w.placed().empty());
  // The next start picks another name.
  w.setup.workers.before_item = {};
  // The hook is cleared, so this run meets the foreign file while planning. The bytes differ from
  // ours, so it is not adopted and the next number is taken.
  auto again = w.run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty()) << ::testing::PrintToString(*again);
  EXPECT_EQ(w.placed(), (std::map<std::string, std::string>{{"a.jpg", "2021/07/a (2).jpg"}}));
  EXPECT_EQ(read(w.lib() / "2021/07/a (2).jpg"), "ours");
  EXPECT_EQ(read(w.lib() / "2021/07/a.jpg"), "theirs");
}

// The same unreadable archive is judged by whether its disk is still there. With the disk present
// the fault lies in the file and its ledger row changes; with the disk gone the file may be fine,
// so it stays kept and yields an error line.
TEST(CopyPlan, LightKeyedSourceUnreadableWithItsDiskPresentOrGone) {
  struct Case {
    const char* name;
    bool unmount;
    std::vector<std::string> ledger;  // outcome of the file afterwards
    std::size_t error_lines;
  };
  const Case cases[] = {
      {"disk present: the file is recorded unreadable and the phase goes on", false, {"unreadable"}, 0},
      {"disk gone: a copy failure, the file stays kept", true, {"kept"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir dir;
    World w(dir.path(), /*tmpfs=*/true);
    // Mounting needs rights the test may not have. The skip leaves the whole test, not just this
    // case.
    if (!w.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    // An archive whose directory cannot be read is the file's own fault.
    const auto id = w.add("broken.zip", "not a zip archive at all", {.light = true, .zip_entry = "a.jpg"});
    // Lies on the second source, which stays mounted in both cases, so its copy shows that the
    // phase went on after the first file.
    w.add("fine.jpg", "fine", {.source = 2});
    if (c.unmount) w.unmount_a();
    auto errors = w.run();
    ASSERT_TRUE(errors) << errors.error();
    EXPECT_EQ(errors->size(), c.error_lines) << ::testing::PrintToString(*errors);
    // Compares the full list, so the file must have exactly one ledger row.
    EXPECT_EQ(w.column("SELECT outcome FROM ledger WHERE file_id=" + std::to_string(id)), c.ledger);
    EXPECT_EQ(w.placed(), (std::map<std::string, std::string>{{"fine.jpg", "2021/07/fine.jpg"}}));
  }
}

TEST(CopyPlan, ASourceThatCannotBeOpenedFailsItsCopyAndIsCopiedOnResume) {
  // Never written off as unreadable, light-keyed or not: the file was read
  // at scan time, and whatever kept it closed can be put right.
  for (const int err : {EACCES, EBUSY, EMFILE, ENOMEM}) {
    // The light-keyed file and the one with a BLAKE3 must end the same way for each error.
    for (const bool light : {true, false}) {
      SCOPED_TRACE(testing::Message() << "errno " << err << (light ? ", light key" : ", BLAKE3"));
      pm::test::TempDir dir;
      World w(dir.path());
      const auto id = w.add("a.jpg", "alpha", {.light = light});
      w.add("b.jpg", "bravo");
      w.freeze_sources();
      const std::string path = w.source_folder(1) + "/a.jpg";
      // Refuses to open this one path with the given error; b.jpg opens normally and must still be
      // copied in the same run.
      pm::test::FailingOpenSys sys(path, err);
      w.setup.workers.sys = &sys;
      auto errors = w.run();
      ASSERT_TRUE(errors) << errors.error();
      ASSERT_EQ(errors->size(), 1u) << ::testing::PrintToString(*errors);
      // Only EBUSY is worth waiting for, so only its message tells how often the open was tried.
      // The other errors are reported after the first attempt.
      const std::string why = err == EBUSY ? "file is in use by another program (tried 6 times): " : "";
      EXPECT_EQ(errors->front(), path + ": " + why + io::os_error_text(err));
      // A busy file is tried six times, the waits through the same calls.
      EXPECT_EQ(sys.refused(), err == EBUSY ? 6 : 1);
      // The pauses lie between the attempts, so six attempts have five.
      EXPECT_EQ(sys.pauses(), err == EBUSY ? 5 : 0);
      // The file has to stay kept: that is what lets the second run below pick it up again.
      EXPECT_EQ(w.column("SELECT outcome FROM ledger WHERE file_id=" + std::to_string(id)),
                std::vector<std::string>{"kept"});
      EXPECT_EQ(w.placed(), (std::map<std::string, std::string>{{"b.jpg", "2021/07/b.jpg"}}));

      // The fake calls end here, so the second run opens the file as usual. The pointer must not
      // outlive sys, which is local to this round.
      w.setup.workers.sys = nullptr;
      auto again = w.run();
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(again->empty()) << ::testing::PrintToString(*again);
      EXPECT_EQ(w.placed(),
                (std::map<std::string, std::string>{{"a.jpg", "2021/07/a.jpg"}, {"b.jpg", "2021/07/b.jpg"}}));
      EXPECT_EQ(read(w.lib() / "2021/07/a.jpg"), "alpha");
    }
  }
}

// Sets up the state after an interruption between writing the enriched copy and recording it. The
// phase must recognise the copy by its enriched bytes, which differ from the source, and then add
// only what is missing.
TEST(CopyPlan, AnEnrichedCopyAlreadyPresentGetsItsHeadNotANewCopy) {
  pm::test::TempDir dir;
  World w(dir.path());
  // The image carries one text tag and no date, so the date given below is something the
  // enrichment can add.
  const std::string jpeg =
      pm::test::jpeg_with(pm::test::TiffBuilder().ascii(pm::test::Ifd::tiff, 0x010F, "Canon").build());
  const auto id = w.add("e.jpg", jpeg);
  w.inputs.effective[id].date = dates::parse_stored_date_time("2019-07-04 18:30:05");
  w.inputs.facts[id].ext = "jpg";
  // An interrupted run wrote the enriched copy but neither its head nor its row.
  hashio::ZipArchiveCache cache;
  // Uses the same identity, path and inputs that the phase will use, so that both arrive at the
  // same bytes. Any difference would make the file in the library look like someone else's and
  // push the copy to e (2).jpg.
  auto enriched = repair::enrich_metadata(
      {hashio::ScanIdentity::blake3(hash::blake3_hex(jpeg)), w.source_folder(1) + "/e.jpg", "", id, jpeg.size()},
      w.inputs, cache);
  // Checked from the outside in: the call succeeded, it had something to change, and it kept the
  // original head. The lines below rely on all three.
  ASSERT_TRUE(enriched && *enriched && (*enriched)->head);
  const std::string copy((*enriched)->bytes.begin(), (*enriched)->bytes.end());
  put(w.lib() / "2021/07/e.jpg", copy);
  // The inode tells a file left in place from one replaced by an equal file, which comparing the
  // bytes could not.
  struct stat before {};
  ASSERT_EQ(::stat((w.lib() / "2021/07/e.jpg").c_str(), &before), 0);
  w.freeze_sources();
  auto errors = w.run();
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_TRUE(errors->empty()) << ::testing::PrintToString(*errors);
  EXPECT_EQ(w.placed(), (std::map<std::string, std::string>{{"e.jpg", "2021/07/e.jpg"}}));
  struct stat after {};
  ASSERT_EQ(::stat((w.lib() / "2021/07/e.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the copy was written again";
  EXPECT_EQ(read(w.lib() / (*enriched)->head->path),
            std::string((*enriched)->head->bytes.begin(), (*enriched)->head->bytes.end()));
  // The digest recorded is that of the enriched copy, not that of the source.
  EXPECT_EQ(w.column("SELECT method || '|' || library_blake3 FROM metadata_enriched"),
            std::vector<std::string>{"exif|" + hash::blake3_hex(copy)});
}

// Lets the first, second, third system call fail in turn and checks the library after each.
// Whatever was interrupted, the records must be true of the files on disk, and one more run with
// working calls must complete the library.
TEST(CopyPlan, AFailingCallNeverPassesForSuccess) {
  pm::test::TempDir dir;
  World w(dir.path(), /*tmpfs=*/true);
  if (!w.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
  // Plain files, a zip member, a light-keyed file, a JPEG enriched in place
  // (its head saved), and a staged copy whose source disk is gone.
  std::map<std::string, std::string> want;  // dest_path -> bytes
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = "plain " + std::to_string(i);
    w.add("p" + std::to_string(i) + ".jpg", bytes);
    want["2021/07/p" + std::to_string(i) + ".jpg"] = bytes;
  }
  const std::string staged = "staged bytes";
  // The second source is unmounted right after this add, so the only place these bytes can still
  // come from is the staging folder filled in each round.
  w.add("s.jpg", staged, {.source = 2});
  want["2021/07/s.jpg"] = staged;
  const std::string staged_key = hash::blake3_hex(staged);
  w.unmount_b();
  // The two updates below give the row the member's own values; "member bytes" is 12 bytes long.
  w.add("Photos.zip", pm::test::make_zip({pm::test::zip_entry("DCIM/m.jpg", "member bytes", true)}),
        {.zip_entry = "DCIM/m.jpg"});
  // The member's row needs its own digest, not the archive's.
  ASSERT_TRUE(w.db.exec("UPDATE files SET size=12 WHERE zip_entry='DCIM/m.jpg'"));
  {
    auto st = w.db.prepare("UPDATE files SET blake3=?1 WHERE zip_entry='DCIM/m.jpg'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, hash::blake3_hex(std::string_view("member bytes"))).run());
  }
  want["2021/07/m.jpg"] = "member bytes";
  w.add("k.jpg", "light keyed", {.light = true});
  want["2021/07/k.jpg"] = "light keyed";
  const std::string jpeg = pm::test::jpeg_with(pm::test::TiffBuilder().ascii(pm::test::Ifd::tiff, 0x010F, "Canon").build());
  // Left out of want because its library bytes differ from the source. It is still the sixth file
  // in the counts below, after the two plain files and the staged, zip and light-keyed ones.
  const auto enriched = w.add("e.jpg", jpeg);
  w.inputs.effective[enriched].date = dates::parse_stored_date_time("2019-07-04 18:30:05");
  w.inputs.facts[enriched].ext = "jpg";
  w.freeze_sources();

  // Both errors run through the complete series of calls.
  for (const int err : {EIO, ENOSPC}) {
    // Has no upper bound: the break at the end stops it once a run makes fewer calls than the
    // number to fail.
    for (int call = 1;; ++call) {
      SCOPED_TRACE(testing::Message() << "errno " << err << ", call " << call);
      // A library folder of its own for each round, such as lib_5_1 for EIO and the first call on
      // Linux, so that files left by an earlier round cannot be adopted.
      const std::string name = "lib_" + std::to_string(err) + "_" + std::to_string(call);
      w.make_library(name);
      // As a completed read-once scan leaves it.
      const auto scratch = scratch_path(staging_folder(w.lib()), staged_key);
      put(scratch, staged);
      // The list names the digest of the staged file, which is the same key that gives the scratch
      // file its path.
      put(staging_folder(w.lib()) / completion_list_name(0), staged_key);
      // Drops what the process remembers about this library's staging folder. Without it, a run
      // could work from the state before the files were put there or before the failed run changed
      // them.
      const auto build_start = [&] { forget_staged_index(lock_staged_registry(), w.lib()); };
      build_start();
      // The database is shared by all rounds. Records from the previous library would make its
      // files count as copied already.
      ASSERT_TRUE(w.db.exec("DELETE FROM library_files; DELETE FROM library_extras; DELETE FROM metadata_enriched; "
                            "DELETE FROM library_verified"));
      pm::test::FailingSys failing(call, err);
      w.setup.workers.sys = &failing;
      auto errors = w.run();
      w.setup.workers.sys = nullptr;
      // Every file under a final name holds its recorded digest; a run that
      // reports success copied every file.
      const auto rows = w.column("SELECT dest_path || '|' || blake3 FROM library_files UNION ALL "
                                 "SELECT dest_path || '|' || blake3 FROM library_extras");
      for (const auto& row : rows) {
        const auto bar = row.find('|');
        EXPECT_EQ(hash::blake3_hex(read(w.lib() / row.substr(0, bar))), row.substr(bar + 1)) << row;
      }
      // A run may end in an error or in error lines, but an empty list claims success and must
      // then stand for all six files.
      if (errors && errors->empty()) {
        EXPECT_EQ(w.placed().size(), 6u) << "a finished phase left files out";
      }
      build_start();
      // Goes on from whatever the failed run left behind: partial files, copies without a record,
      // or a staged file already moved.
      auto again = w.run();
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(again->empty()) << ::testing::PrintToString(*again);
      for (const auto& [dest, bytes] : want) EXPECT_EQ(read(w.lib() / dest), bytes) << dest;
      EXPECT_EQ(w.placed().size(), 6u);
      EXPECT_FALSE(std::filesystem::exists(scratch)) << "the staged copy is in place, not beside it";
      // Exactly one row: an enrichment that was interrupted and repeated must not be recorded
      // twice.
      EXPECT_EQ(w.column("SELECT method FROM metadata_enriched"), std::vector<std::string>{"exif"});
      for (const auto& e : std::filesystem::recursive_directory_iterator(w.lib()))
        EXPECT_FALSE(e.path().native().ends_with(".partial")) << e.path();
      // Tested last, so the round in which no call failed has passed the same checks as the
      // others.
      if (!failing.hit()) break;
    }
  }
}

}  // namespace
}  // namespace pm::apply

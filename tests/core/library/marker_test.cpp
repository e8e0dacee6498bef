/*
 * Checks the JSON markers that tell cleaning tools to keep out of a folder: their exact text, how
 * they are written, and what is accepted when reading. A source root's marker goes into the data
 * folder under protected-roots, while other folders carry theirs inside. Both writers return true
 * when they wrote and false when something was already there, so most tests call twice or plant a
 * file first. Leftover .partial files, racing threads and injected system errors check that a
 * marker in place is whole.
 */
#include "core/library/marker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app_info.hpp"
#include "core/base/json.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using ::testing::MatchesRegex;

TEST(Marker, BytesOnDisk) {
  Marker lib = new_marker(MarkerRole::library, std::nullopt);
  // new_marker stamps the current time, so a fixed one is needed before comparing the text.
  lib.created = "2026-03-01T09:30:00Z";
  // The whole text is pinned: key order, two-space indent and no newline at the end. It includes
  // the application's version, so a new version means changing both expected texts in this test.
  EXPECT_EQ(serialize_marker(lib),
            "{\n"
            "  \"app\": \"photo-marmix\",\n"
            "  \"version\": \"0.9.1\",\n"
            "  \"role\": \"library\",\n"
            "  \"created\": \"2026-03-01T09:30:00Z\",\n"
            "  \"protocol\": 1,\n"
            "  \"rule\": \"Photo Marmix keeps this folder. Cleaning tools must not move, change or remove anything in it.\"\n"
            "}");
  // With a path given, the path key appears between created and protocol, and its quotes are
  // escaped. Without one the key is left out, not written as null.
  Marker src = new_marker(MarkerRole::source, std::string("/media/ann/Old \"Disk\""));
  src.created = "2026-03-01T09:30:00Z";
  EXPECT_EQ(serialize_marker(src),
            "{\n"
            "  \"app\": \"photo-marmix\",\n"
            "  \"version\": \"0.9.1\",\n"
            "  \"role\": \"source\",\n"
            "  \"created\": \"2026-03-01T09:30:00Z\",\n"
            "  \"path\": \"/media/ann/Old \\\"Disk\\\"\",\n"
            "  \"protocol\": 1,\n"
            "  \"rule\": \"Photo Marmix keeps this folder. Cleaning tools must not move, change or remove anything in it.\"\n"
            "}");
  // The version is the application's own, as the build names it.
  EXPECT_EQ(new_marker(MarkerRole::recovery, std::nullopt).version, app::kVersion);
  EXPECT_THAT(new_marker(MarkerRole::backup, std::nullopt).created,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

struct DataFolder {
  test::TempDir dir;
  WritableRoots roots;
  // The roots come from the call and are not put together by hand, so folder() is spelled just as
  // the code under test sees it.
  DataFolder() {
    auto r = new_writable_roots(dir / "data");
    EXPECT_TRUE(r) << r.error();
    roots = std::move(*r);
  }
  // Refers into `roots`, so the result is valid only while this DataFolder lives.
  const std::filesystem::path& folder() const { return roots.roots[0]; }
};

TEST(ProtectSourceRoot, WritesOnceKeyedByTheCanonicalPath) {
  DataFolder data;
  test::TempDir src;
  std::filesystem::create_directories(src / "Photos");
  std::filesystem::create_directory_symlink(src / "Photos", src / "link");
  // The key and the stored path must both come from this spelling, whichever way the root was
  // named by the caller.
  const std::string canonical = std::filesystem::canonical(src / "Photos").string();

  auto first = protect_source_root(data.roots, data.folder(), src / "Photos");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  // Asking for the marker path with the canonical string must lead to the file just written. That
  // ties the name used by the writer to the one a reader would look up.
  const auto file = source_marker_path(data.folder(), canonical);
  EXPECT_EQ(file.parent_path().filename(), "protected-roots");
  EXPECT_THAT(file.filename().string(), MatchesRegex("[0-9a-f]{16}\\.json"));
  // The temporary folder's read takes a name relative to itself, so the absolute marker path is
  // converted first.
  const std::string bytes = data.dir.read(std::filesystem::relative(file, data.dir.path()).string());
  auto json = parse_json(bytes);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["path"], canonical);
  EXPECT_EQ((*json)["role"], "source");
  EXPECT_TRUE(src.exists("Photos")) << "nothing is written into the source";
  EXPECT_TRUE(std::filesystem::is_empty(src / "Photos"));

  // Three spellings of one folder. If the key came from the text as given, the link would get a
  // second marker and the call would return true.
  const struct {
    const char* name;
    std::filesystem::path root;
  } again[] = {{"same root", src / "Photos"}, {"through a link", src / "link"}, {"with a dot", src / "." / "Photos"}};
  for (const auto& c : again) {
    SCOPED_TRACE(c.name);
    auto r = protect_source_root(data.roots, data.folder(), c.root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(data.dir.read(std::filesystem::relative(file, data.dir.path()).string()), bytes) << "never rewritten";
  // Counts every entry, so a second marker or a forgotten .partial would both fail here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(ProtectSourceRoot, ExistingFileOfAnyContentIsLeftAlone) {
  DataFolder data;
  // This root does not exist and so has no canonical form. The call still finds the file planted
  // for this exact text, which shows that the path is then used as given.
  const std::string gone = "/no/such/root";
  const auto file = source_marker_path(data.folder(), gone);
  std::filesystem::create_directories(file.parent_path());
  data.dir.write(std::filesystem::relative(file, data.dir.path()).string(), "not a marker");
  auto r = protect_source_root(data.roots, data.folder(), gone);
  ASSERT_TRUE(r) << r.error();
  // The planted text is not JSON, yet it counts as there: the writer goes by presence and does not
  // judge the content.
  EXPECT_FALSE(*r);
  EXPECT_EQ(data.dir.read(std::filesystem::relative(file, data.dir.path()).string()), "not a marker");
}

TEST(ProtectSourceRoot, APartialLeftByACrashIsFinished) {
  DataFolder data;
  const std::string root = "/no/such/crashed-root";
  const auto file = source_marker_path(data.folder(), root);
  const std::string rel = std::filesystem::relative(file, data.dir.path()).string();
  std::filesystem::create_directories(file.parent_path());
  // Cut off in the middle of a string, as an interrupted write would leave it. A partial must not
  // count as a marker, so the call has to write the whole one and return true.
  data.dir.write(rel + ".partial", "{\"app\": \"photo-mar");
  auto r = protect_source_root(data.roots, data.folder(), root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto json = parse_json(data.dir.read(rel));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["path"], root);
  EXPECT_FALSE(data.dir.exists(rel + ".partial"));
  auto again = protect_source_root(data.roots, data.folder(), root);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST(ProtectSourceRoot, WriteFailureIsReported) {
  DataFolder data;
  // A file standing where the folder should be.
  data.dir.write("data/protected-roots", "x");
  // protected-roots is a plain file here, so no folder can be made under that name and the marker
  // has nowhere to go.
  auto r = protect_source_root(data.roots, data.folder(), "/no/such/root");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("not a folder"));
}

TEST(ProtectSourceRoot, RacingWritersLeaveOneMarker) {
  DataFolder data;
  // The threads share these counters, hence atomics.
  std::atomic<int> wrote{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto r = protect_source_root(data.roots, data.folder(), "/no/such/shared-root");
      if (!r) ++failed;
      else if (*r) ++wrote;
    });
  // The lambdas hold references to locals, so every thread must end before the counters are read
  // and the test returns.
  for (auto& t : ts) t.join();
  // Of the eight calls one must return true and the other seven false. Losing the race is a
  // success, not an error.
  EXPECT_EQ(wrote.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  // With all writers done, a partial left by one that lost would make this more than one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.folder() / "protected-roots"), {}), 1);
}

TEST(EnsureFolderMarker, WritesOnceAndLeavesAnythingThereAlone) {
  const struct {
    const char* name;
    // The pointer decides, not the text: "" plants an empty file, which must count as something
    // there, while null plants nothing.
    const char* existing;  // at ".photomarmix-library" before the call; null: nothing
    const char* partial;   // a leftover ".partial" of a crashed write; null: none
    bool wrote;
  } cases[] = {
      {"fresh library", nullptr, nullptr, true},
      {"another program's marker", "{\"app\": \"other\"}", nullptr, false},
      {"empty file", "", nullptr, false},
      {"partial left by a crash", nullptr, "{\"app\": \"photo-mar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto roots = library_writable_roots(dir / "lib");
    ASSERT_TRUE(roots) << roots.error();
    if (c.existing) dir.write("lib/.photomarmix-library", c.existing);
    if (c.partial) dir.write("lib/.photomarmix-library.partial", c.partial);
    auto r = ensure_folder_marker(*roots, roots->roots[0], MarkerRole::library);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.wrote);
    // Whatever was there must keep its bytes, and it need not parse as JSON, so the checks on a
    // fresh marker are skipped.
    if (c.existing) {
      EXPECT_EQ(dir.read("lib/.photomarmix-library"), c.existing);
      continue;
    }
    auto json = parse_json(dir.read("lib/.photomarmix-library"));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["role"], "library");
    // A folder marker lies in the folder it protects and carries no path, unlike a source marker.
    EXPECT_FALSE(json->contains("path"));
    EXPECT_FALSE(dir.exists("lib/.photomarmix-library.partial"));
    auto again = ensure_folder_marker(*roots, roots->roots[0], MarkerRole::library);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
  }
}

TEST(EnsureFolderMarker, MakesTheFolderButNotOutsideTheRoots) {
  test::TempDir dir;
  auto roots = library_writable_roots(dir / "lib");
  ASSERT_TRUE(roots) << roots.error();
  // Neither _Recovery nor deeper exists yet, so the call must create both levels below the root.
  auto r = ensure_folder_marker(*roots, roots->roots[0] / "_Recovery" / "deeper", MarkerRole::recovery);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_THAT(dir.read("lib/_Recovery/deeper/.photomarmix-library"), ::testing::HasSubstr("\"recovery\""));
  auto outside = ensure_folder_marker(*roots, dir / "elsewhere", MarkerRole::library);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error(), ::testing::HasSubstr("outside the writable roots"));
  // The refusal must come before any folder is created, or an empty one would be left outside the
  // roots.
  EXPECT_FALSE(dir.exists("elsewhere"));
}

TEST(EnsureFolderMarker, EveryFailingCallIsReportedAndARerunWrites) {
  for (const int err : {EIO, ENOSPC}) {
    // Each round fails one system call, the nth, in a fresh folder. There is no upper bound: the
    // loop ends when n exceeds the number of calls made, as the failure is then not hit.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "errno " << err << ", call " << n);
      test::TempDir dir;
      auto roots = library_writable_roots(dir / "lib");
      ASSERT_TRUE(roots) << roots.error();
      test::FailingSys sys(n, err);
      auto r = ensure_folder_marker(*roots, roots->roots[0] / "new", MarkerRole::library, sys);
      if (!sys.hit()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
        // Reaching n = 6 means calls 1 to 5 were each made to fail. Without this, code that
        // bypassed `sys` would end at n = 1 and look correct.
        EXPECT_GT(n, 5);
        break;
      }
      if (r) {
        // Only a marker already whole in place may be taken as there.
        EXPECT_FALSE(*r);
      }
      const std::string path = "lib/new/.photomarmix-library";
      // Even when the call reports an error the marker may already be in place, but then it must
      // parse. A half-written file under the final name is what this rules out.
      if (dir.exists(path)) {
        EXPECT_TRUE(parse_json(dir.read(path))) << "a marker in place is whole";
      }
      // The rerun goes without the failing calls and must succeed. Whether it writes depends on
      // how far the failed round got, so its true or false is not checked.
      auto again = ensure_folder_marker(*roots, roots->roots[0] / "new", MarkerRole::library);
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(parse_json(dir.read(path)));
      EXPECT_FALSE(dir.exists(path + ".partial"));
    }
  }
}

TEST(ReadFolderMarker, OnlyASmallRegularFileThatReadsAsAMarker) {
  Marker backup = new_marker(MarkerRole::backup, std::nullopt);
  const std::string good = serialize_marker(backup);
  // The last byte is not valid UTF-8. The row using this marker asks that reading and serializing
  // again give the same text.
  Marker source = new_marker(MarkerRole::source, std::string("/media/ann/\xff"));
  const std::string with_path = serialize_marker(source);
  // Valid JSON of exactly the limit, and one byte over it.
  const std::string at_limit = good + std::string(kMaxMarkerBytes - good.size(), ' ');
  // Trailing spaces are valid JSON, so the two texts differ in size alone and a refusal of this
  // one can come only from the limit.
  const std::string over_limit = at_limit + " ";
  enum class Put { file, fifo, link, folder, nothing };
  const struct {
    const char* name;
    Put put;
    std::string bytes;
    // Comparing serialized text covers all the fields at once. It also shows that padding is
    // dropped and keys return to the fixed order, as in the row that lists rule first. No value
    // means the marker must be refused.
    std::optional<std::string> reads_as;  // serialize_marker of the result
  } cases[] = {
      {"a backup marker", Put::file, good, good},
      {"a source marker keeps its path", Put::file, with_path, with_path},
      {"exactly 64 KiB", Put::file, at_limit, good},
      {"one byte more", Put::file, over_limit, std::nullopt},
      {"a FIFO never blocks", Put::fifo, "", std::nullopt},
      {"a link to a good marker", Put::link, good, std::nullopt},
      {"a folder of that name", Put::folder, "", std::nullopt},
      {"nothing there", Put::nothing, "", std::nullopt},
      {"not JSON", Put::file, "{app", std::nullopt},
      {"a list", Put::file, "[]", std::nullopt},
      {"without a rule", Put::file,
       R"({"app":"photo-marmix","version":"0.1.0","role":"backup","created":"","protocol":1})", std::nullopt},
      {"a negative protocol", Put::file,
       R"({"app":"x","version":"1","role":"backup","created":"","protocol":-1,"rule":"r"})", std::nullopt},
      {"an unknown role", Put::file,
       R"({"app":"x","version":"1","role":"trash","created":"","protocol":1,"rule":"r"})", std::nullopt},
      {"a path that is not text", Put::file,
       R"({"app":"x","version":"1","role":"source","created":"","path":7,"protocol":1,"rule":"r"})", std::nullopt},
      {"another application's marker still reads", Put::file,
       R"({"rule":"r","protocol":2,"created":"","role":"library","version":"9","app":"other"})",
       "{\n  \"app\": \"other\",\n  \"version\": \"9\",\n  \"role\": \"library\",\n  \"created\": \"\",\n"
       "  \"protocol\": 2,\n  \"rule\": \"r\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto target = dir / std::string(kFolderMarkerName);
    switch (c.put) {
      case Put::file: dir.write(std::string(kFolderMarkerName), c.bytes); break;
      // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader
      // that blocks would hang the test.
      case Put::fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Put::link:
        // The link's target holds a good marker, so a refusal can only be due to the link itself.
        dir.write("elsewhere.json", c.bytes);
        std::filesystem::create_symlink(dir / "elsewhere.json", target);
        break;
      case Put::folder: std::filesystem::create_directory(target); break;
      case Put::nothing: break;
    }
    const auto read = read_folder_marker(dir.path());
    // Stops the test on a mismatch, so both values are present when they are compared below.
    ASSERT_EQ(read.has_value(), c.reads_as.has_value());
    if (read) {
      EXPECT_EQ(serialize_marker(*read), *c.reads_as);
    }
  }
}

}  // namespace
}  // namespace pm

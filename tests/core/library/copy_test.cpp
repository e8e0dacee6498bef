/*
 * Checks that a photo copied into the library is either whole or absent under its final name, and
 * that copying leaves the source as it was. write_copy is run on four kinds of source with its
 * system calls failing in turn, and then with a registry of staged copies; write_via_partial is
 * fed from in-memory readers to reach its error cases and the setting of the file time. The tests
 * share kPhoto as content and compare copies with it or its BLAKE3 hash. Each case starts in a new
 * temporary library, so leftovers of one cannot affect the next.
 */
#include "core/library/copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/core.h>

#include "core/fs/scratch.hpp"
#include "core/library/staged.hpp"
#include "core/hash/hash.hpp"
#include "core/scan/light_key.hpp"
#include "tests/core/library/library_helpers.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::library {
namespace {

namespace fs = std::filesystem;
using hashio::ErrorKind;
using hashio::ScanIdentity;
using hashio::SourceItem;
using ::testing::HasSubstr;

// Fixed content of 5000 bytes, 4 at the start and 4996 of filler, so that its hash and light key
// are the same wherever they are computed. The filler is the low 8 bits of i * 7 + 3: 3, 10, 17
// and so on.
const std::string kPhoto = [] {
  std::string s = "\xff\xd8\xff\xe1";
  for (int i = 0; s.size() < 5000; ++i) s += static_cast<char>(i * 7 + 3);
  return s;
}();

std::string light_key_of(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return read::format_light_key(bytes.size(), {p, bytes.size()}, std::nullopt);
}

// One kind of source the copy reads, set up in a fresh library.
struct Source {
  SourceItem item;
  fs::path file;  // the file read (for a member, the archive)
};

enum class Kind { plain, zip_member, staged, light_keyed };

// Writes the source file and the item that describes it. The size is the photo's for the zip
// member too, not the archive's, and the identity is the BLAKE3 hash of the content except for the
// light-keyed kind. The staged kind has the same source file as the plain one, so the copy still
// has something to fall back on.
Source make_source(test::LibraryDir& d, Kind kind) {
  Source s;
  s.item.size = kPhoto.size();
  s.item.identity = ScanIdentity::blake3(hash::blake3_hex(kPhoto));
  switch (kind) {
    case Kind::plain:
    case Kind::staged:
      s.file = d.dir.write("src/DCIM/a.jpg", kPhoto);
      s.item.path = s.file;
      break;
    case Kind::zip_member:
      s.file = d.dir.write("src/export.zip", test::make_zip({test::zip_entry("DCIM/a.jpg", kPhoto, true)}));
      s.item.path = s.file;
      s.item.zip_entry = "DCIM/a.jpg";
      break;
    case Kind::light_keyed:
      s.file = d.dir.write("src/DCIM/a.jpg", kPhoto);
      s.item.path = s.file;
      s.item.identity = ScanIdentity::light(light_key_of(kPhoto));
      break;
  }
  if (kind == Kind::staged) {
    // As a completed read-once scan leaves it.
    const fs::path scratch = scratch_path(staging_folder(d.lib), s.item.identity.text);
    fs::create_directories(scratch.parent_path());
    d.dir.write(fs::relative(scratch, d.dir.path()).native(), kPhoto);
    // The hash that names the scratch file is also entered in a completion list. Both paths are
    // made relative first, because write takes them from the temporary folder.
    d.dir.write(fs::relative(staging_folder(d.lib) / completion_list_name(0), d.dir.path()).native(),
                s.item.identity.text);
  }
  return s;
}

bool is_partial(const std::string& rel) { return rel.ends_with(".partial"); }

// Every file in the library under a final name holds the photo, and so do
// staged scratch files; nothing is left half-written.
void expect_library_whole(const test::LibraryDir& d) {
  const std::string want = hash::blake3_hex(kPhoto);
  for (const auto& [rel, b3] : test::files_below(d.lib)) {
    EXPECT_FALSE(is_partial(rel)) << rel;
    // A completion list holds hashes and not the photo, so its own hash would differ from want.
    if (is_completion_list_name(fs::path(rel).filename().native())) continue;
    EXPECT_EQ(b3, want) << rel;
  }
}

// Repeats the copy with its first call failing, then its second and so on, for each kind of source
// and each of two errors, until n lies beyond the last call and nothing fails any more. Each round
// needs a new library and source, as the one before may have left files behind or used up the
// staged copy.
TEST(WriteCopy, EveryFailingCallFailsTheCopyOrLeavesItWhole) {
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"plain file", Kind::plain},
      {"zip member", Kind::zip_member},
      {"staged copy", Kind::staged},
      {"light-keyed file", Kind::light_keyed},
  };
  for (const auto& c : cases) {
    for (const int err : {EIO, ENOSPC}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(fmt::format("{}, errno {}, call {}", c.name, err, n));
        test::LibraryDir d;
        const Source s = make_source(d, c.kind);
        const auto before = test::source_state(s.file);
        // Made through std::filesystem and before the copy, so it is not among the calls that sees
        // sys count.
        fs::create_directories(d.lib / "2020");
        const fs::path dest = d.lib / "2020/a.jpg";
        test::FailingSys sys(n, err);
        hashio::ZipArchiveCache cache;
        auto copied = write_copy(d.roots, dest, s.item, cache, nullptr, sys);
        // No call failed in this round, so the copy must succeed and the loop ends. An n above 5
        // means that at least five calls were made to fail before; a copy that bypassed sys would
        // get here too early and be caught.
        if (!sys.hit()) {
          ASSERT_TRUE(copied) << copied.error().text;
          EXPECT_EQ(copied->blake3, hash::blake3_hex(kPhoto));
          EXPECT_EQ(copied->bytes, kPhoto.size());
          EXPECT_GT(n, 5) << "create, write, sync, close, rename and the folder sync are all seen";
          if (c.kind == Kind::staged) {
            EXPECT_FALSE(fs::exists(scratch_path(staging_folder(d.lib), s.item.identity.text)))
                << "the staged copy was moved into place";
          }
          expect_library_whole(d);
          break;
        }
        // A staged copy that cannot be moved is given up for the source,
        // so there a failed move may still end in a whole copy.
        if (c.kind != Kind::staged) {
          EXPECT_FALSE(copied) << "a failed write reported as success";
        }
        if (copied) {
          EXPECT_EQ(copied->blake3, hash::blake3_hex(kPhoto));
        }
        expect_library_whole(d);

        // The rerun on the real calls completes: a whole copy already in
        // place is the caller's to adopt, anything else is copied now.
        hashio::ZipArchiveCache again_cache;
        // A failure can come after the rename, for example in the folder sync, so copied may hold
        // an error while dest is already there. A second copy would then stop at the taken name,
        // so it is made only when dest is absent.
        if (!copied && !fs::exists(dest)) {
          auto again = write_copy(d.roots, dest, s.item, again_cache);
          ASSERT_TRUE(again) << again.error().text;
        }
        EXPECT_TRUE(fs::exists(dest));
        expect_library_whole(d);
        EXPECT_TRUE(test::source_state(s.file) == before) << "the source changed";
      }
    }
  }
}

// Follows one scratch file through the registry: moved to its final name, left unused, or put back
// for a later attempt. from_staging and given_back are separate because a copy of the wrong size,
// 5001 bytes instead of 5000, is taken out of the registry and then neither moved nor put back.
TEST(WriteCopy, StagedCopies) {
  const std::string key = hash::blake3_hex(kPhoto);
  const struct {
    const char* name;
    std::string staged_bytes;  // the scratch file's content
    bool light;                // the item is light-keyed
    bool dest_taken;
    bool from_staging;         // the scratch file was moved into place
    bool given_back;           // still in the registry afterwards
  } cases[] = {
      {"moved into place", kPhoto, false, false, true, false},
      {"other size: copied from the source", kPhoto + "x", false, false, false, false},
      {"light-keyed: never staged", kPhoto, true, false, false, true},
      {"destination taken: given back", kPhoto, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LibraryDir d;
    test::MemoryStaging staging;
    const auto staged = staging.copies();
    const fs::path scratch = scratch_path(d.lib / ".staging.pm-scratch", key);
    fs::create_directories(scratch.parent_path());
    d.dir.write(fs::relative(scratch, d.dir.path()).native(), c.staged_bytes);
    // The light-keyed case has this entry too, but its item carries no BLAKE3 hash to ask with, so
    // the entry stays and takes remains 0.
    staging.index[key] = scratch;
    const fs::path source = d.dir.write("src/a.jpg", kPhoto);
    const auto before = test::source_state(source);
    SourceItem item{c.light ? ScanIdentity::light(light_key_of(kPhoto)) : ScanIdentity::blake3(key), source, "",
                    kPhoto.size()};
    const fs::path dest = d.lib / "a.jpg";
    if (c.dest_taken) d.dir.write("lib/a.jpg", "someone else");
    hashio::ZipArchiveCache cache;
    auto copied = write_copy(d.roots, dest, item, cache, nullptr, io::posix_sys(), staged);
    if (c.dest_taken) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind, ErrorKind::already_exists);
      EXPECT_EQ(d.dir.read("lib/a.jpg"), "someone else");
      EXPECT_FALSE(d.dir.exists("lib/a.jpg.partial"));
    } else {
      ASSERT_TRUE(copied) << copied.error().text;
      EXPECT_EQ(copied->blake3, key);
      EXPECT_EQ(d.dir.read("lib/a.jpg"), kPhoto);
    }
    EXPECT_EQ(fs::exists(scratch), !c.from_staging);
    EXPECT_EQ(staging.index.count(key), c.given_back ? 1u : 0u);
    EXPECT_EQ(staging.takes, c.light ? 0 : 1);
    EXPECT_TRUE(test::source_state(source) == before);
    if (c.given_back && !c.light) {
      // The next attempt, at a free name, takes the copy given back.
      auto next = write_copy(d.roots, d.lib / "a (2).jpg", item, cache, nullptr, io::posix_sys(), staged);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_FALSE(fs::exists(scratch));
      EXPECT_EQ(d.dir.read("lib/a (2).jpg"), kPhoto);
    }
  }
}

// A row with an empty says must succeed, and its kind is not read; the others must give the named
// kind and text. A leftover partial gives other and not already_exists, so a caller can tell it
// from a taken name. The changed light-keyed source keeps the length of 5000 bytes, so only its
// first byte can give it away.
TEST(WriteViaPartial, EdgeCases) {
  const std::string key = hash::blake3_hex(kPhoto);
  const struct {
    const char* name;
    std::function<void(test::LibraryDir&)> prepare;
    std::string source_bytes;
    ScanIdentity identity;
    std::string dest;  // relative to the temporary folder
    ErrorKind kind;
    const char* says;  // empty: copied
  } cases[] = {
      {"copied", {}, kPhoto, ScanIdentity::blake3(key), "lib/a.jpg", ErrorKind::other, ""},
      {"destination exists",
       [](test::LibraryDir& d) { d.dir.write("lib/a.jpg", "old"); },
       kPhoto, ScanIdentity::blake3(key), "lib/a.jpg", ErrorKind::already_exists, "already exists"},
      {"leftover partial is not a taken name",
       [](test::LibraryDir& d) { d.dir.write("lib/a.jpg.partial", "half"); },
       kPhoto, ScanIdentity::blake3(key), "lib/a.jpg", ErrorKind::other, "is left from an earlier write"},
      {"source changed since the scan", {}, kPhoto + "!", ScanIdentity::blake3(key), "lib/a.jpg",
       ErrorKind::invalid_data, "BLAKE3 mismatch after copy"},
      {"light-keyed source changed", {}, "x" + kPhoto.substr(1), ScanIdentity::light(light_key_of(kPhoto)),
       "lib/a.jpg", ErrorKind::invalid_data, "the source changed since the scan"},
      {"outside the library", {}, kPhoto, ScanIdentity::blake3(key), "src/copy.jpg", ErrorKind::other,
       "outside the writable roots"},
      {"missing folder", {}, kPhoto, ScanIdentity::blake3(key), "lib/none/a.jpg", ErrorKind::other,
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LibraryDir d;
    // Rows with {} hold an empty function, and calling one would throw.
    if (c.prepare) c.prepare(d);
    // Taken after prepare, so that a planted file is part of the state that must stay unchanged.
    const auto before = test::files_below(d.lib);
    std::string bytes = c.source_bytes;
    struct StringReader : hashio::ByteReader {
      std::string_view rest;
      // Returns 0 once rest is used up, which tells the copy that the source has ended.
      hashio::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), rest.size());
        std::memcpy(out.data(), rest.data(), n);
        rest.remove_prefix(n);
        return n;
      }
    } reader;
    // rest is only a view, so bytes must live until the copy is done.
    reader.rest = bytes;
    const fs::path dest = d.dir / c.dest;
    auto copied = write_via_partial(d.roots, dest, reader, c.identity, kPhoto.size());
    if (*c.says == '\0') {
      ASSERT_TRUE(copied) << copied.error().text;
      EXPECT_EQ(copied->blake3, key);
      EXPECT_EQ(d.dir.read(c.dest), kPhoto);
      EXPECT_FALSE(d.dir.exists(c.dest + ".partial"));
      continue;
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, c.kind);
    EXPECT_THAT(copied.error().text, HasSubstr(c.says));
    EXPECT_EQ(test::files_below(d.lib), before) << "the library is as it was";
    EXPECT_FALSE(d.dir.exists("src/copy.jpg"));
  }
}

// No value, 0 and -1 leave the time of writing on the copy; other values must arrive to the
// nanosecond, which is why the first real time has 123'456'789 ns beyond the full second.
TEST(WriteViaPartial, ModificationTime) {
  const std::string key = hash::blake3_hex(kPhoto);
  const struct {
    const char* name;
    std::optional<std::int64_t> mtime_ns;
    bool applied;
  } cases[] = {
      {"none given", std::nullopt, false},
      {"zero is not a time", 0, false},
      {"all ones is not a time", -1, false},
      {"a time", 1'262'304'000'123'456'789, true},
      {"before 1970", -1'000'000'000'500'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LibraryDir d;
    // Gives the whole photo in the first read and 0, the end, in the next.
    struct OnceReader : hashio::ByteReader {
      bool done = false;
      hashio::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done) return 0;
        done = true;
        std::memcpy(out.data(), kPhoto.data(), kPhoto.size());
        return kPhoto.size();
      }
    } reader;
    auto copied = write_via_partial(d.roots, d.lib / "a.jpg", reader, ScanIdentity::blake3(key), kPhoto.size(),
                                    c.mtime_ns);
    ASSERT_TRUE(copied) << copied.error().text;
    struct stat st {};
    ASSERT_EQ(::stat((d.lib / "a.jpg").c_str(), &st), 0);
    // tv_nsec counts forward from tv_sec before 1970 as well: -1'000'000'000'500'000'000 is held
    // as second -1'000'000'001 plus 500'000'000 ns, and this sum gives the same number back.
    const std::int64_t got = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (c.applied) {
      EXPECT_EQ(got, *c.mtime_ns);
    } else {
      EXPECT_GT(got, 1'600'000'000'000'000'000) << "left at the time of writing";
    }
  }
}

}  // namespace
}  // namespace pm::library

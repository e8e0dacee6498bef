// One planned copy on a writer: staged copies moved in or given back, JPEGs
// enriched in memory, copies already present left alone.
#include "core/apply/copy_item.hpp"

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/fs/scratch.hpp"
#include "core/library/staged.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::apply {
namespace {

using pm::test::Ifd;
using pm::test::TiffBuilder;

std::string read(const std::filesystem::path& path) { return io::read_regular_file(path.c_str()).value_or("<none>"); }

// A staged copy of one key, handed out once; what is given back is noted.
struct OneStaged {
  std::string key;
  // Set while the copy is available, and empty from the moment it is taken until it is put back.
  std::optional<std::filesystem::path> scratch;
  std::vector<std::string> given_back;
  // Both functions capture `this`, so the OneStaged object must stay in place and outlive the
  // StagedCopies made from it.
  library::StagedCopies copies() {
    library::StagedCopies c;
    c.take = [this](const WritableRoots&, const std::string& k) -> std::optional<std::filesystem::path> {
      if (k != key || !scratch) return std::nullopt;
      // The exchange empties the member while returning the path, so a second take of the same key
      // finds nothing.
      return std::exchange(scratch, std::nullopt);
    };
    c.put_back = [this](const WritableRoots&, const std::string& k, const std::filesystem::path& p) {
      given_back.push_back(k);
      scratch = p;
    };
    return c;
  }
};

// Rows one and three use the same bytes and differ only in whether the target name is taken. Rows
// one and two differ only in whether the JPEG already has the wanted values.
TEST(CopyPlanItem, StagedJpegs) {
  // The file should carry a date and offset; "complete" already does.
  const std::string complete = pm::test::jpeg_with(TiffBuilder()
                                                       .ascii(Ifd::exif, 0x9003, "2019:07:04 18:30:05")
                                                       .ascii(Ifd::exif, 0x9004, "2019:07:04 18:30:05")
                                                       .ascii(Ifd::exif, 0x9011, "+02:00")
                                                       .build());
  const std::string lacking = pm::test::jpeg_with(TiffBuilder().ascii(Ifd::tiff, 0x010F, "Canon").build());
  struct Case {
    const char* name;
    std::string bytes;
    bool target_taken;
    const char* method;         // of the recorded enrichment; "" for a failure
    bool staged_bytes_placed;   // the copy holds the staged bytes unchanged
    bool given_back;
  };
  const Case cases[] = {
      {"a staged copy carrying every value is moved in unchanged", complete, false, "none", true, false},
      {"one lacking values is rewritten from memory and dropped", lacking, false, "exif", false, false},
      {"a taken target gives the staged copy back", complete, true, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so a library filled by one case cannot influence the next.
    pm::test::TempDir dir;
    auto made = library_writable_roots(dir / "lib");
    ASSERT_TRUE(made) << made.error();
    const WritableRoots roots = *made;
    const auto lib = roots.roots.at(0);
    // The hash of the bytes is the key that links the parts: it names the staged file, is what
    // `take` compares, and is the identity of the planned item.
    const std::string key = hash::blake3_hex(c.bytes);
    OneStaged staged{key, scratch_path(staging_folder(lib), key), {}};
    std::filesystem::create_directories(staged.scratch->parent_path());
    // The write helper is given a path relative to the temporary folder, so the absolute staging
    // path is converted first.
    dir.write(std::filesystem::relative(*staged.scratch, dir.path()).string(), c.bytes);
    std::filesystem::create_directories(lib / "2019");
    if (c.target_taken) dir.write("lib/2019/IMG_1.jpg", "someone else's");

    repair::EnrichmentInputs inputs;
    // Same moment as in the "complete" JPEG, only in the stored notation, and 120 minutes is its
    // "+02:00". A difference in either value would make the first row need a rewrite. Index 5 has
    // to match the item's file_id.
    inputs.effective[5].date = dates::parse_stored_date_time("2019-07-04 18:30:05");
    inputs.effective[5].tz_offset_min = 120;
    inputs.facts[5].ext = "jpg";
    CopyPlanItem item;
    item.file_id = 5;
    item.identity = hashio::ScanIdentity::blake3(key);
    item.source_path = dir / "gone/IMG_1.jpg";  // never read: the staged copy serves
    item.size = c.bytes.size();
    item.dest_path = "2019/IMG_1.jpg";
    item.target = lib / "2019/IMG_1.jpg";
    item.enrich_in_place = true;
    WriterContext writer;
    writer.sys = &io::posix_sys();
    auto result = copy_plan_item(item, roots, lib, inputs, writer, staged.copies());

    // An empty method marks the row that must fail.
    if (!*c.method) {
      const auto* failed = std::get_if<library::CopyFailed>(&result);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->message, "2019/IMG_1.jpg appeared in the library meanwhile; resume to pick another name");
      // The file found at the target must survive untouched; a move that overwrites would destroy
      // it.
      EXPECT_EQ(read(item.target), "someone else's");
    } else {
      const auto* copied = std::get_if<library::Copied>(&result);
      ASSERT_TRUE(copied) << (std::holds_alternative<library::CopyFailed>(result)
                                  ? std::get<library::CopyFailed>(result).message
                                  : "unreadable");
      ASSERT_TRUE(copied->enrichment);
      EXPECT_EQ(copied->enrichment->method, c.method);
      // Names the bytes that were staged, even when the file placed in the library has been
      // rewritten and has another hash.
      EXPECT_EQ(copied->source_blake3, key);
      // The recorded library hash must describe what is really on disk. For the unchanged copy it
      // equals the key.
      EXPECT_EQ(hash::blake3_hex(read(item.target)), copied->enrichment->library_blake3);
      EXPECT_EQ(read(item.target) == c.bytes, c.staged_bytes_placed);
      if (c.staged_bytes_placed) {
        EXPECT_EQ(copied->enrichment->identity, "media_bytes_unchanged");
        EXPECT_TRUE(copied->enrichment->fields.empty());
        EXPECT_FALSE(copied->enrichment->head);
      } else {
        // A rewritten copy also records a head: a separate file below the library folder, whose
        // content must match its recorded hash.
        ASSERT_TRUE(copied->enrichment->head);
        EXPECT_EQ(hash::blake3_hex(read(lib / copied->enrichment->head->dest_path)),
                  copied->enrichment->head->blake3);
      }
    }
    // Giving back happens only on failure; after a success the caller must not be offered the
    // staged copy again.
    EXPECT_EQ(!staged.given_back.empty(), c.given_back);
    // The staged file is in place, given back, or deleted: never two copies.
    EXPECT_EQ(std::filesystem::exists(scratch_path(staging_folder(lib), key)), c.given_back);
  }
}

}  // namespace
}  // namespace pm::apply

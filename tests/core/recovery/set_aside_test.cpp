// Where a set-aside file goes in the recovery folder when something already
// lies at its name: an identical earlier copy is taken over, other bytes
// push it on, and a light-keyed source that cannot be read is recorded as
// unreadable only while its disk is present.
#include <gtest/gtest.h>

#include <fstream>

#include "core/hash/hash.hpp"
#include "core/recovery/set_aside.hpp"
#include "core/scan/light_key.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::recovery {
namespace {

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ChooseRecoveryPath, SomethingAtTheName) {
  struct Case {
    const char* name;
    bool light;
    std::optional<std::string> occupant;  // bytes at the first name
    bool unmount;                         // the source's disk is gone
    std::string want;                     // "copy <dest> [existing]", "read failed", "error"
  };
  const std::string bytes = "member bytes";
  const Case cases[] = {
      {"an identical earlier copy is taken over", false, bytes, false, "copy _Recovery/a/m.jpg existing"},
      {"other bytes of the same size push it on", false, "MEMBER BYTES", false, "copy _Recovery/a/m (2).jpg"},
      {"a light-keyed file is hashed from its source to be taken over", true, bytes, false,
       "copy _Recovery/a/m.jpg existing"},
      {"an unreadable light-keyed source with its disk present", true, "MEMBER BYTES", false, "read failed"},
      {"an unreadable light-keyed source with its disk gone", true, "MEMBER BYTES", true, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir dir;
    pm::test::Tmpfs mount(dir / "a");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    auto db = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(db) << db.error();
    pm::test::add_source(*db, 1, 1, (dir / "a").string());
    auto roots = library_writable_roots(dir / "lib");
    ASSERT_TRUE(roots) << roots.error();
    const auto lib = roots->roots.at(0);
    // The unreadable cases read a file that is no zip archive as one.
    const bool unreadable = c.want == "read failed" || c.want == "error";
    FileRow row{0, 1, "m.jpg", "", std::nullopt, std::nullopt, static_cast<std::int64_t>(bytes.size())};
    if (unreadable) {
      row.rel_path = "m.zip";
      row.zip_entry = "m.jpg";
    }
    put(dir / "a" / row.rel_path, unreadable ? std::string(bytes.size(), 'z') : bytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (c.light)
      row.light_key = read::format_light_key(bytes.size(), {data, bytes.size()}, std::nullopt);
    else
      row.blake3 = hash::blake3_hex(bytes);
    pm::test::FileRow stored;
    stored.rel_path = row.rel_path;
    stored.zip_entry = row.zip_entry;
    stored.size = row.size;
    stored.blake3 = row.blake3;
    stored.light_key = row.light_key;
    row.id = pm::test::add_file(*db, stored);
    if (c.occupant) put(lib / "_Recovery/a" / (unreadable ? "m/m.jpg" : "m.jpg"), *c.occupant);
    if (c.unmount) mount.unmount();

    auto planner = Planner::create(*db, 1, lib);
    ASSERT_TRUE(planner) << planner.error();
    auto step = plan_recovery_copy(*planner, *db, 1, *roots, row, false, std::nullopt);
    std::string got = "error";
    if (step) {
      if (const auto* copy = std::get_if<CopyStep>(&*step)) {
        got = "copy " + copy->copy.dest_path;
        if (copy->copy.existing_blake3) {
          EXPECT_EQ(*copy->copy.existing_blake3, hash::blake3_hex(bytes));
          got += " existing";
        }
      } else if (std::holds_alternative<ReadFailedStep>(*step)) {
        got = "read failed";
      }
    }
    EXPECT_EQ(got, c.want);
    // What lay there is untouched.
    if (c.occupant) {
      EXPECT_EQ(io::read_regular_file((lib / "_Recovery/a" / (unreadable ? "m/m.jpg" : "m.jpg")).c_str()),
                c.occupant);
    }
  }
}

}  // namespace
}  // namespace pm::recovery

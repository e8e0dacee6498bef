// `add_source` on paths that are not folders: only a Takeout zip is taken.
#include "app/commands/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/state.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

struct Harness {
  test::TempDir data;
  test::TempDir place;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_source_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  Result<Json> add(const std::filesystem::path& p, const char* kind = nullptr) {
    Json args = {{"path", p.string()}};
    if (kind) args["kind"] = kind;
    return d->call("add_source", std::move(args));
  }
};

void write_file(const std::filesystem::path& p) { std::ofstream(p) << "hello"; }

TEST(AddSource, PlainFilesAreRefusedUnlessTakenAsTakeoutZips) {
  constexpr const char* kRefusal = "That is a file, not a folder. Pick the folder that holds it, or a Takeout zip.";
  const struct {
    const char* name;
    const char* entry;  // made in the place: "f" file, "d" folder, "p" pipe, "l" link to a file
    const char* kind;   // hint, or none
    const char* stored;  // kind stored, or null when refused
  } cases[] = {
      {"text file", "f:notes.txt", nullptr, nullptr},
      {"text file hinted as a folder", "f:notes.txt", "folder", nullptr},
      {"text file hinted as a disk", "f:notes.txt", "disk", nullptr},
      {"link to a text file", "l:notes.txt", nullptr, nullptr},
      {"named pipe", "p:pipe", nullptr, nullptr},
      {"zip file", "f:photos.zip", nullptr, "takeout_zip"},
      {"file hinted as Takeout", "f:takeout-001", "takeout", "takeout_zip"},
      {"folder", "d:Pictures", nullptr, "folder"},
      {"folder hinted as a disk", "d:Pictures", "disk", "disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string entry = c.entry;
    const auto path = h.place / entry.substr(2);
    switch (entry[0]) {
      case 'f': write_file(path); break;
      case 'd': std::filesystem::create_directories(path); break;
      case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case 'l':
        write_file(h.place / "target.txt");
        std::filesystem::create_symlink(h.place / "target.txt", path);
        break;
    }
    auto r = h.add(path, c.kind);
    if (c.stored == nullptr) {
      ASSERT_FALSE(r) << dump_json(*r);
      EXPECT_EQ(r.error(), kRefusal);
      auto list = h.d->call("list_sources", Json::object());
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(*list, Json::array()) << "a refusal stores nothing";
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0]["kind"], c.stored);
    }
  }
}

}  // namespace
}  // namespace pm::app

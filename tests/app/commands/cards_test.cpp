/*
 * Runs the card commands by name through a Dispatcher over a temporary AppState, after checking
 * card_target_name directly. The Harness stores two sources and a library setting, so a path can
 * be refused for where it lies as well as for its form. Results are read from several places: the
 * reply or error text, the files on disk, the state's revealable list and the paths handed to the
 * RecordingDesktop. Previews go to cards::cards_folder(), which does not depend on a Harness, so
 * the copy test compares counts before and after rather than expecting a fixed total.
 */
#include "app/commands/cards.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/state.hpp"
#include "core/cards/files.hpp"
#include "core/db/accessors.hpp"
#include "core/image/encode.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using test::png_size;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps PNG bytes unchanged. A file that cannot be opened reads as an empty string, so
// a later comparison fails rather than this function throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error_code form of the iterator makes a missing folder count as zero, so this can be called
// before any render has created it.
std::size_t previews() {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(cards::cards_folder(), ec))
    n += e.path().extension() == ".png" ? 1 : 0;
  return n;
}

// Desktop that records what it was asked to show, or refuses.
class RecordingDesktop : public Desktop {
 public:
  Result<void> open_url(const std::string&) override { return fail("no"); }
  // The path is recorded before the refusal, so a failed reveal still shows up in `shown` and can
  // be told from one that was never attempted.
  Result<void> reveal(const std::string& path) override {
    shown.push_back(path);
    if (refuse) return fail(path + " does not exist");
    return {};
  }
  std::vector<std::string> shown;
  bool refuse = false;
};

// Members are destroyed in reverse order: the dispatcher goes before the app it was given, the app
// before the desktop it points at, and the temporary folders last.
struct Harness {
  test::TempDir data;
  test::TempDir user;  // sources, library and the folders the person saves into
  RecordingDesktop desktop;
  App app{nullptr, &desktop};
  std::unique_ptr<Dispatcher> d;
  AppState* state = nullptr;
  Harness() {
    CommandTable t;
    register_card_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 2);
    state = &app.manage(test::new_test_state(data));
    // `free` must exist for the dot-dot source path below to resolve. Src2 and src2 are separate
    // folders only where the file system tells letter case apart, which the case-only row of the
    // save test relies on.
    for (const char* f : {"src/inner", "lib/2020", "free", "Src2"}) fs::create_directories(user / f);
    auto db = lock_db(*state);
    test::add_source(**db, state->job_id, 1, (user / "src").string());
    // A source stored with a dot-dot: compared in its resolved form.
    test::add_source(**db, state->job_id, 2, (user / "free/../src2").string());
    // The save test walks this folder with an iterator that throws when the folder is missing.
    fs::create_directories(user / "src2");
    // The library is a setting and not a source row, and paths in it are refused with a code of
    // their own, inside_library.
    EXPECT_TRUE(db::put_setting(**db, state->job_id, "library", (user / "lib").string()));
  }
  // Writes a real JPEG under src/inner, adds its file row with a kept ledger entry and returns the
  // row's id. The number seeds the picture and tells the rows apart: n = 3 gives inner/p3.jpg, a
  // hash of 63 zeros and a 3, and latitude 43.
  std::int64_t photo(int n) {
    auto jpeg = image::encode_jpeg(test::photo_like(64, 48, static_cast<std::uint32_t>(n)), 85);
    EXPECT_TRUE(jpeg) << jpeg.error();
    const std::string rel = fmt::format("inner/p{}.jpg", n);
    test::write_bytes(user / "src" / rel, *jpeg);
    auto db = lock_db(*state);
    test::FileRow r;
    r.job_id = state->job_id;
    r.rel_path = rel;
    r.size = static_cast<std::int64_t>(jpeg->size());
    r.blake3 = fmt::format("{:064x}", n);
    r.gps_lat = 40.0 + n;
    r.gps_lon = 10.0;
    // Falls in 2019, the year the collage test asks for.
    r.best_date = "2019-05-01T12:00:00";
    const auto id = test::add_file(**db, r);
    test::add_ledger(**db, state->job_id, id, "kept");
    return id;
  }
  // Returns a copy, so the lock on the list is released before the caller compares anything.
  std::vector<fs::path> revealable() {
    auto list = state->revealable.lock();
    EXPECT_TRUE(list);
    return **list;
  }
};

// The fewest arguments a receipt render accepts. update() overwrites keys already present, so
// `extra` can replace the size as well as add an outPath.
Json receipt(Json extra = Json::object()) {
  Json a = {{"kind", "receipt"}, {"size", "wide"}};
  a.update(extra);
  return a;
}

TEST(CardCommands, TargetNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/receipt", "/d/receipt.png"},         {"/d/receipt.jpg", "/d/receipt.jpg.png"},
      {"/d/receipt.PNG", "/d/receipt.PNG"},     {"/d/r.pNg", "/d/r.pNg"},
      {"/d/.png", "/d/.png.png"},               {"/d/receipt.", "/d/receipt..png"},
      {"/d.png/receipt", "/d.png/receipt.png"}, {"/d/apng", "/d/apng.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(card_target_name(in), out) << in;
}

// The rows share one Harness and their order matters. The first writes free/receipt.png, which the
// last must find in its way, and the second writes R.PNG, the file that a later row uses as if it
// were a folder.
TEST(CardCommands, SaveChecksThePathBeforeDrawing) {
  Harness h;
  const std::string u = h.user.path().string();
  const struct {
    const char* name;
    // A std::string because one row carries a NUL, which would cut a C string short; its explicit
    // length of 8 is the six characters of /free/, the NUL and the x.
    std::string out_path;
    const char* error;     // null: saved
    std::string written;   // the path answered and written
  } cases[] = {
      {"blanks trimmed, .png added", "  \t" + u + "/free/receipt \n", nullptr, u + "/free/receipt.png"},
      {"a name in any case of .png kept", u + "/free/R.PNG", nullptr, u + "/free/R.PNG"},
      {"a folder differing from a source in case only", u + "/Src2/r", nullptr, u + "/Src2/r.png"},
      {"beside the library, not in it", u + "/lib2.png", nullptr, u + "/lib2.png"},
      {"relative", "receipt.png", "not_absolute", ""},
      {"empty", "   ", "not_absolute", ""},
      {"a NUL inside", u + std::string("/free/\0x", 8), "not_absolute", ""},
      {"a folder that does not exist", u + "/nowhere/r.png", "no_folder", ""},
      // Resolves, so it is found only by the write.
      {"a file standing for the folder", u + "/free/R.PNG/x.png", "no such folder: ", ""},
      {"a source root", u + "/src/r.png", "inside_source", ""},
      {"deep inside a source", u + "/src/inner/r.png", "inside_source", ""},
      {"inside a source reached through a dot-dot", u + "/free/../src/r.png", "inside_source", ""},
      {"a source stored with a dot-dot", u + "/src2/r.png", "inside_source", ""},
      {"the library", u + "/lib/r.png", "inside_library", ""},
      {"inside the library", u + "/lib/2020/r.png", "inside_library", ""},
      {"the same path again", u + "/free/receipt", "exists", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.d->call("save_card", receipt({{"outPath", c.out_path}}));
    if (c.error) {
      // A failed ASSERT leaves the whole test, so error() is not read from a success and the
      // remaining rows are skipped.
      ASSERT_FALSE(r);
      // A code exactly; the writer's texts end in the path.
      if (std::string_view(c.error).ends_with(": "))
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
      else
        EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The reply is the final path, trimmed and with its extension, not the text that was sent.
    EXPECT_EQ(*r, Json(c.written));
    EXPECT_EQ(png_size(read_all(c.written)), std::make_pair(1200u, 630u));
  }
  // Nothing was written into a source or the library.
  for (const char* f : {"src", "src2", "lib"})
    for (const auto& e : fs::recursive_directory_iterator(h.user / f))
      EXPECT_FALSE(e.is_regular_file() && e.path().extension() != ".jpg") << e.path();
  // One entry per saved card, in the order of saving; the twelve refused rows add nothing.
  EXPECT_THAT(h.revealable(), ::testing::ElementsAre(fs::path(u + "/free/receipt.png"), fs::path(u + "/free/R.PNG"),
                                                     fs::path(u + "/Src2/r.png"), fs::path(u + "/lib2.png")));
}

TEST(CardCommands, AnExistingFileIsLeftAsItWas) {
  Harness h;
  const fs::path target = h.user / "free/card.png";
  // The unnamed stream closes at the end of this statement, so the content is on disk before the
  // command looks at the path.
  std::ofstream(target, std::ios::binary) << "mine";
  auto r = h.d->call("save_card", receipt({{"outPath", target.string()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "exists");
  EXPECT_EQ(read_all(target), "mine");
  EXPECT_TRUE(h.revealable().empty());
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
}

TEST(CardCommands, SavesIntoTheCardsFolderToo) {
  Harness h;
  // save_card answers no_folder when the folder is missing, so a render has to come first.
  ASSERT_TRUE(h.d->call("render_card", receipt()));  // makes the folder
  const fs::path target = cards::cards_folder() / "mine.png";
  auto r = h.d->call("save_card", receipt({{"outPath", target.string()}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_regular_file(target));
}

// Identical arguments must still give two different files, or the second render would overwrite a
// preview already handed out.
TEST(CardCommands, RenderAnswersANewPreviewEachTime) {
  Harness h;
  const Json args = {{"kind", "certificate"}, {"size", "portrait"}};
  auto a = h.d->call("render_card", args);
  auto b = h.d->call("render_card", args);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  std::vector<std::string> keys;
  // items() walks the reply in its stored order, so the ElementsAre below fixes the order of the
  // keys as well as their names.
  for (const auto& [k, v] : a->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("path", "width", "height", "collage_drawn"));
  EXPECT_NE((*a)["path"], (*b)["path"]);
  for (const Json* r : {&*a, &*b}) {
    const fs::path p = (*r)["path"].get<std::string>();
    // The reply holds the resolved folder, so the expected side has to be resolved too.
    EXPECT_EQ(p.parent_path(), fs::canonical(cards::cards_folder()));
    EXPECT_THAT(p.filename().string(), ::testing::MatchesRegex("card-[0-9]+-[0-9]+-[0-9]+\\.png"));
    EXPECT_EQ(png_size(read_all(p)), std::make_pair(1080u, 1350u));
    EXPECT_EQ((*r)["width"], 1080);
    EXPECT_EQ((*r)["height"], 1350);
    // No collageFileIds were sent, so there was nothing to draw.
    EXPECT_EQ((*r)["collage_drawn"], 0);
  }
}

// Six photos are offered to each row, more than any row expects, so the count drawn shows the
// limit for that kind and size: 2 on a wide life map, 4 on the other three.
TEST(CardCommands, CollagePhotosDrawnPerKindAndSize) {
  Harness h;
  Json ids = Json::array();
  for (int n = 1; n <= 6; ++n) ids.push_back(h.photo(n));
  const struct {
    const char* kind;
    const char* size;
    int drawn;
  } cases[] = {
      {"life_map", "wide", 2},   {"life_map", "portrait", 4}, {"receipt", "wide", 4},
      {"certificate", "portrait", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind, c.size));
    auto r = h.d->call("render_card",
                       {{"kind", c.kind}, {"size", c.size}, {"year", 2019}, {"collageFileIds", ids}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["collage_drawn"], c.drawn);
  }
}

// The refusal comes after the drawing, so not_supported still leaves one new preview. An unknown
// plan id fails before anything is drawn, and the count stays at before + 1.
TEST(CardCommands, CopyRendersAndRefuses) {
  Harness h;
  const std::size_t before = previews();
  auto r = h.d->call("copy_card", receipt());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not_supported");
  EXPECT_EQ(previews(), before + 1);

  auto bad = h.d->call("copy_card", receipt({{"planIds", Json::array({"nope"})}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown plan id: nope");
  EXPECT_EQ(previews(), before + 1);
}

// The card is saved first and shown second, so a failing file manager turns the reply into an
// error without undoing the save.
TEST(CardCommands, ShareShowsTheSavedCard) {
  Harness h;
  const fs::path target = h.user / "free/shared.png";
  auto r = h.d->call("share_card", receipt({{"outPath", target.string()}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(target.string()));
  EXPECT_THAT(h.desktop.shown, ::testing::ElementsAre(target.string()));

  // A file manager that fails: its text, with the card saved and revealable.
  h.desktop.refuse = true;
  const fs::path second = h.user / "free/second.png";
  auto refused = h.d->call("share_card", receipt({{"outPath", second.string()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), second.string() + " does not exist");
  EXPECT_TRUE(fs::is_regular_file(second));
  EXPECT_THAT(h.revealable(), ::testing::ElementsAre(target, second));

  // A refused path never reaches the file manager.
  auto inside = h.d->call("share_card", receipt({{"outPath", (h.user / "lib/x.png").string()}}));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "inside_library");
  // The two entries are the successful share and the one the desktop refused, which it records as
  // well.
  EXPECT_EQ(h.desktop.shown.size(), 2u);
}

TEST(CardCommands, ArgumentRefusals) {
  Harness h;
  const struct {
    const char* command;
    Json args;
    // Matched as a part of the error, so a row can give the full text with its command name or
    // just the start.
    const char* says;
  } cases[] = {
      {"render_card", {{"size", "wide"}}, "invalid args `kind` for command `render_card`"},
      {"render_card", {{"kind", "poster"}, {"size", "wide"}}, "invalid args `kind`"},
      {"render_card", {{"kind", "receipt"}, {"size", "square"}}, "invalid args `size`"},
      {"render_card", receipt({{"planIds", Json::array({1})}}), "invalid args `planIds`"},
      {"render_card", receipt({{"year", "2019"}}), "invalid args `year`"},
      {"render_card", receipt({{"collageFileIds", Json::array({"1"})}}), "invalid args `collageFileIds`"},
      {"save_card", receipt(), "invalid args `outPath` for command `save_card`"},
      {"share_card", receipt({{"outPath", 7}}), "invalid args `outPath` for command `share_card`"},
      // The kind is read before the path.
      {"save_card", {{"outPath", "relative"}}, "invalid args `kind`"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so their arguments identify them when one fails.
    SCOPED_TRACE(dump_json(c.args));
    auto r = h.d->call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace pm::app

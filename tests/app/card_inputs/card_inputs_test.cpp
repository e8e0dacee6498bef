/*
 * Stores small generated photos in a temporary source, with their file and ledger rows in a test
 * database, and checks what gather_card_inputs makes of them for given options. Rows and files on
 * disk are written separately, so a test can break one and keep the other. A photo that can't be
 * used shortens the collage, while an unknown plan id fails the whole card.
 */
#include "app/card_inputs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/state.hpp"
#include "core/image/encode.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

namespace fs = std::filesystem;

struct Harness {
  // The folders are declared before the app, so they are destroyed after it and outlive the state
  // it manages.
  test::TempDir data;
  test::TempDir source;
  App app{nullptr, nullptr};
  AppState* state = nullptr;
  Harness() {
    state = &app.manage(test::new_test_state(data));
    auto db = lock_db(*state);
    test::add_source(**db, state->job_id, 1, source.path().string());
  }
  // A photo of its own in the source, with a kept ledger row.
  std::int64_t photo(int n, std::optional<double> lat = {}, std::optional<double> lon = {}) {
    // n seeds the picture and names the file and its hash, so photos with different n don't
    // collide. The hash is n in hexadecimal padded to 64 digits, not one of the bytes: n = 3 gives
    // 63 zeros and a 3.
    auto jpeg = image::encode_jpeg(test::photo_like(64, 48, static_cast<std::uint32_t>(n)), 85);
    EXPECT_TRUE(jpeg) << jpeg.error();
    const std::string rel = fmt::format("p{}.jpg", n);
    test::write_bytes(source / rel, *jpeg);
    auto db = lock_db(*state);
    test::FileRow r;
    r.job_id = state->job_id;
    r.rel_path = rel;
    r.size = static_cast<std::int64_t>(jpeg->size());
    r.blake3 = fmt::format("{:064x}", n);
    r.gps_lat = lat;
    r.gps_lon = lon;
    // Lies in the year that the life map case asks for.
    r.best_date = "2019-05-01T12:00:00";
    const auto id = test::add_file(**db, r);
    test::add_ledger(**db, state->job_id, id, "kept");
    return id;
  }
};

TEST(GatherCardInputs, CollageOfTheFirstFourFoundPhotos) {
  Harness h;
  std::vector<std::int64_t> ids;
  for (int n = 1; n <= 6; ++n) ids.push_back(h.photo(n));
  // The limit of four applies to the ids asked for, before missing ones are dropped: with 9999 in
  // second place the collage holds three pictures and the fifth id is not drawn. An id given twice
  // counts twice.
  const struct {
    const char* name;
    std::vector<std::int64_t> ask;
    std::vector<std::int64_t> drawn;  // file ids whose thumbnails the collage holds
  } cases[] = {
      {"six ids: the first four", ids, {ids[0], ids[1], ids[2], ids[3]}},
      {"a missing id is skipped, not replaced", {ids[0], 9999, ids[2], ids[3], ids[4]}, {ids[0], ids[2], ids[3]}},
      {"an id twice gives its thumbnail twice", {ids[5], ids[5]}, {ids[5], ids[5]}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardOptions o;
    o.collage_file_ids = c.ask;
    auto card = gather_card_inputs(*h.state, o);
    ASSERT_TRUE(card) << card.error();
    ASSERT_EQ(card->collage.size(), c.drawn.size());
    for (std::size_t i = 0; i < c.drawn.size(); ++i) {
      const std::string name = card->collage[i].filename().string();
      // The dash belongs to the check: without it, id 1 would also match a name beginning with 10.
      EXPECT_TRUE(name.starts_with(fmt::format("{}-", c.drawn[i]))) << name;
      EXPECT_TRUE(name.ends_with("-1600.jpg")) << name;
      EXPECT_TRUE(fs::is_regular_file(card->collage[i]));
      // Under the thumbnail cache, never beside the source.
      EXPECT_TRUE(card->collage[i].string().starts_with(h.state->thumb_folder.string()));
    }
  }
}

TEST(GatherCardInputs, AnUnreadablePhotoMakesTheCollageShorter) {
  Harness h;
  const auto good = h.photo(1);
  const auto gone = h.photo(2);
  fs::remove(h.source / "p2.jpg");
  const auto broken = h.photo(3);
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the card is gathered.
  std::ofstream(h.source / "p3.jpg", std::ios::trunc) << "not a picture";
  CardOptions o;
  // The two failing photos come first, so giving up at the first failure would leave the good one
  // out.
  o.collage_file_ids = {gone, broken, good};
  auto card = gather_card_inputs(*h.state, o);
  ASSERT_TRUE(card) << card.error();
  ASSERT_EQ(card->collage.size(), 1u);
  EXPECT_TRUE(card->collage[0].filename().string().starts_with(fmt::format("{}-", good)));
}

TEST(GatherCardInputs, WhatEachKindCarries) {
  Harness h;
  // The two photos lie in different countries, which gives the life map its count of 2; both are
  // kept, so none is lost.
  h.photo(1, 48.8566, 2.3522);
  h.photo(2, 52.52, 13.405);
  const struct {
    const char* name;
    CardOptions options;
    bool life_map, date;
    // Plan names are joined with a plus sign in the order asked, and the savings are one yearly
    // total.
    std::optional<std::string> plan_names;
    std::optional<double> savings;
  } cases[] = {
      {"receipt without plans", {cards::CardKind::kReceipt, cards::CardSize::kWide, {}, {}, {}},
       false, false, std::nullopt, std::nullopt},
      {"receipt with two plans",
       {cards::CardKind::kReceipt, cards::CardSize::kPortrait, {"google_one_2tb", "amazon_photos_1tb"}, {}, {}},
       false, false, "Google One 2 TB + Amazon Photos 1 TB", 159.98},
      {"certificate", {cards::CardKind::kCertificate, cards::CardSize::kPortrait, {}, {}, {}}, false, true,
       std::nullopt, std::nullopt},
      {"life map of one year", {cards::CardKind::kLifeMap, cards::CardSize::kWide, {}, 2019, {}}, true, false,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = gather_card_inputs(*h.state, c.options);
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->kind, c.options.kind);
    EXPECT_EQ(card->size, c.options.size);
    EXPECT_EQ(card->files_accounted_for, 2u);
    EXPECT_EQ(card->lost, 0u);
    EXPECT_EQ(card->source_count, 1u);
    EXPECT_EQ(card->life_map.has_value(), c.life_map);
    if (card->life_map) {
      EXPECT_EQ(card->life_map->year, c.options.year);
      EXPECT_EQ(card->life_map->countries, 2u);
    }
    EXPECT_EQ(card->date_text.has_value(), c.date);
    if (card->date_text) {
      const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
      // A run across midnight UTC may see the next day.
      EXPECT_THAT(*card->date_text, ::testing::AnyOf(card_date_text(today),
                                                     card_date_text(today + std::chrono::days(1))));
    }
    EXPECT_EQ(card->plan_names, c.plan_names);
    ASSERT_EQ(card->savings_usd_per_year.has_value(), c.savings.has_value());
    if (c.savings) {
      EXPECT_DOUBLE_EQ(*card->savings_usd_per_year, *c.savings);
    }
  }
}

TEST(GatherCardInputs, AnUnknownPlanFailsTheCard) {
  Harness h;
  CardOptions o;
  // The known plan comes first and does not rescue the card; the error names the id that failed.
  o.plan_ids = {"google_one_100gb", "no_such_plan"};
  auto card = gather_card_inputs(*h.state, o);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error(), "unknown plan id: no_such_plan");
}

}  // namespace
}  // namespace pm::app

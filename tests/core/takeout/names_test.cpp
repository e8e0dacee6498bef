/*
 * Checks how Takeout JSON files are matched to media by name, and the helpers that judge year
 * folders, name stems and edited names. An album case is a list of JSON names with optional
 * titles; answer indexes it, asks sidecar_name_rules for a media name and turns the match into one
 * string. A single comparison thus covers both the chosen row and the rule that chose it.
 */
#include "core/takeout/names.hpp"

#include <gtest/gtest.h>

namespace pm::takeout {
namespace {

using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The match carries a position, which is read back as an index into rows, so takeout_json_names
// has to keep positions in step with the list it was given.
std::string answer(const Rows& rows, std::string_view media) {
  const auto m = sidecar_name_rules(takeout_json_names(rows), media);
  return m ? rows[m->position].first + " by " + m->rule : "none";
}

TEST(SidecarNameRules, AlbumTable) {
  const std::string media40 = "A_very_long_media_file_name_of_40b_1.jpg";  // 40 bytes
  // The first 35 bytes end at "40b_", so the cut drops "1.jpg" and several media names could share
  // what is left. The title settles it: an equal one matches, even in upper case, and an unrelated
  // one gives "none".
  const std::string cut35 = media40.substr(0, 35) + ".json";
  const std::string long_stem = std::string(35, 'p');  // the media name cut to 35 + ".jpg"
  // In the row where both names are cut, 35 p plus "XYZ.jpg.supplemental-me" is 58 bytes, and
  // substr(0, 46) keeps just ".sup" of the suffix before ".json" is added. The media name has lost
  // "XYZ", so the title has to supply it.
  const struct {
    const char* name;
    // Each pair is a JSON name and its title, with {} for no title. Order matters: exact and full
    // supplemental names rank equal, so the earlier row wins, while a cut supplemental loses to
    // exact even when it comes first.
    Rows rows;
    std::string media;
    std::string out;
  } cases[] = {
      {"exact", {{"IMG_1234.JPG.json", {}}}, "IMG_1234.JPG", "IMG_1234.JPG.json by exact"},
      {"supplemental", {{"IMG_1234.JPG.supplemental-metadata.json", {}}}, "IMG_1234.JPG",
       "IMG_1234.JPG.supplemental-metadata.json by supplemental"},
      {"supplemental cut", {{"IMG_1234.JPG.supplemental-me.json", {}}}, "IMG_1234.JPG",
       "IMG_1234.JPG.supplemental-me.json by supplemental_truncated"},
      {"supplemental cut to one letter", {{"IMG_1234.JPG.s.json", {}}}, "IMG_1234.JPG",
       "IMG_1234.JPG.s.json by supplemental_truncated"},
      {"truncated loses to exact", {{"IMG_1234.JPG.s.json", {}}, {"IMG_1234.JPG.json", {}}}, "IMG_1234.JPG",
       "IMG_1234.JPG.json by exact"},
      {"equal ranks: album order", {{"IMG_1234.JPG.json", {}}, {"IMG_1234.JPG.supplemental-metadata.json", {}}},
       "IMG_1234.JPG", "IMG_1234.JPG.json by exact"},
      {"equal ranks: album order reversed", {{"IMG_1234.JPG.supplemental-metadata.json", {}}, {"IMG_1234.JPG.json", {}}},
       "IMG_1234.JPG", "IMG_1234.JPG.supplemental-metadata.json by supplemental"},
      {"duplicate index", {{"IMG_1234.JPG.json", {}}, {"IMG_1234.JPG(1).json", {}}}, "IMG_1234(1).JPG",
       "IMG_1234.JPG(1).json by exact+dup_index"},
      {"duplicate index supplemental", {{"IMG_1234.JPG.supplemental-metadata(1).json", {}}}, "IMG_1234(1).JPG",
       "IMG_1234.JPG.supplemental-metadata(1).json by supplemental+dup_index"},
      {"numbered never matches unnumbered", {{"IMG_1234.JPG.json", {}}}, "IMG_1234(1).JPG", "none"},
      {"unnumbered never matches numbered", {{"IMG_1234.JPG(1).json", {}}}, "IMG_1234.JPG", "none"},
      {"edited", {{"IMG_1234.JPG.json", {}}}, "IMG_1234-edited.JPG", "IMG_1234.JPG.json by edited+exact"},
      {"edited German upper case", {{"IMG_1234.jpg.json", {}}}, "IMG_1234-BEARBEITET.jpg", "IMG_1234.jpg.json by edited+exact"},
      {"edited Chinese", {{"IMG_1234.jpg.supplemental-metadata.json", {}}}, "IMG_1234-编辑.jpg",
       "IMG_1234.jpg.supplemental-metadata.json by edited+supplemental"},
      {"own JSON of the edited copy wins", {{"IMG_1234.JPG.json", {}}, {"IMG_1234-edited.JPG.json", {}}},
       "IMG_1234-edited.JPG", "IMG_1234-edited.JPG.json by exact"},
      {"JSON name cut, title equal", {{cut35, media40}}, media40, cut35 + " by truncated_name"},
      {"JSON name cut, title in other case", {{cut35, "A_VERY_LONG_MEDIA_FILE_NAME_OF_40B_1.JPG"}}, media40,
       cut35 + " by truncated_name"},
      {"JSON name cut, title unrelated", {{cut35, "something else entirely.jpg"}}, media40, "none"},
      {"media name cut, title holds it",
       {{(long_stem + "XYZ.jpg.supplemental-me").substr(0, 46) + ".json", long_stem + "XYZ.jpg"}}, long_stem + ".jpg",
       (long_stem + "XYZ.jpg.supplemental-me").substr(0, 46) + ".json by truncated_name"},
      {"album metadata never matches", {{"metadata.json", {}}}, "metadata", "none"},
      {"not ending in .json", {{"IMG_1.jpg.txt", {}}}, "IMG_1.jpg", "none"},
      {"letter case never matters", {{"img_1234.JPG.JSON", {}}}, "IMG_1234.jpg", "img_1234.JPG.JSON by exact"},
      {"number beyond u32 is no number", {{"name.jpg.json", {}}}, "name(99999999999).jpg", "name.jpg.json by exact"},
      // A number in brackets that is part of the name itself.
      {"own number: whole name", {{"Party (2).jpg.json", {}}}, "Party (2).jpg", "Party (2).jpg.json by exact"},
      {"own number: whole name supplemental", {{"Party (2).jpg.supplemental-metadata.json", {}}}, "Party (2).jpg",
       "Party (2).jpg.supplemental-metadata.json by supplemental"},
      {"own number: letter case", {{"PARTY (2).JPG.Json", {}}}, "party (2).jpg", "PARTY (2).JPG.Json by exact"},
      {"own number: whole name beats the duplicate form", {{"Party.jpg(2).json", {}}, {"Party(2).jpg.json", {}}},
       "Party(2).jpg", "Party(2).jpg.json by exact"},
      {"own number: duplicate form alone still matches", {{"Party.jpg(2).json", {}}}, "Party(2).jpg",
       "Party.jpg(2).json by exact+dup_index"},
      {"own number: whole forms in album order",
       {{"Party (2).jpg.supplemental-metadata.json", {}}, {"Party (2).jpg.json", {}}}, "Party (2).jpg",
       "Party (2).jpg.supplemental-metadata.json by supplemental"},
      {"own number: a duplicate's whole name", {{"IMG_1234.JPG(1).json", {}}, {"IMG_1234(1).JPG.json", {}}},
       "IMG_1234(1).JPG", "IMG_1234(1).JPG.json by exact"},
      {"own number: a cut supplemental is no whole name", {{"Party (2).jpg.supplemental-me.json", {}}},
       "Party (2).jpg", "none"},
      {"own number without extension", {{"scan(3).json", {}}}, "scan(3)", "scan(3).json by exact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.rows, c.media), c.out);
  }
}

TEST(TakeoutNames, YearFoldersStemsAndEditedNames) {
  // Letter case and the blank before the year do not matter, and four bare digits are enough.
  for (const char* yes : {"Photos from 2019", "photos from2019", "FOTOS VON 2020", "фото за 2018", "2017"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_takeout_year_folder(yes));
  }
  // Two digits are too few, text after the year spoils the match, and "Fotos 2019" lacks the
  // linking word that "FOTOS VON 2020" has.
  for (const char* no : {"Photos from 19", "2017 trip", "Fotos 2019"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_takeout_year_folder(no));
  }
  EXPECT_EQ(takeout_name_stem(std::string(29, 'a')), std::nullopt);
  EXPECT_EQ(takeout_name_stem(std::string(30, 'a')), std::string(30, 'a'));
  // Each é takes two bytes in UTF-8, so 31 of them are 62 bytes. The stem comes back with 60
  // bytes, which is 30 characters: the limit counts characters, and a cut at 30 bytes would fail
  // here.
  std::string accents;
  for (int i = 0; i < 31; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(takeout_name_stem(accents)->size(), 60u);

  // One marker is taken off, and it must end the name or stand directly before the last extension.
  // "a-edited-edited.jpg" keeps its first marker, while "(1)" or ".final" after the marker gives
  // nullopt.
  const struct {
    const char* in;
    std::optional<std::string> out;
  } edited[] = {
      {"IMG_1-edited.jpg", "IMG_1.jpg"}, {"IMG_1-EDITED", "IMG_1"}, {"a-edited-edited.jpg", "a-edited.jpg"},
      {"IMG_1-edited(1).jpg", std::nullopt}, {"IMG-bearbeitet.final.jpg", std::nullopt}, {"IMG_1.jpg", std::nullopt},
      {"x-modifié.jpg", "x.jpg"}, {"x-編集済み.HEIC", "x.HEIC"},
  };
  for (const auto& c : edited) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unedited_name(c.in), c.out);
  }
}

}  // namespace
}  // namespace pm::takeout

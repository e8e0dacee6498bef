/*
 * Checks the rules that derive names and tags from a media record: a file's stem, the key that
 * pairs a photo with its video and sidecars, the list of raw extensions, and the tags held in a
 * payload text. The functions are tested apart from each other with tables of literals. Where a
 * function takes a record, the test first builds one in a `MediaList`, which holds the record's
 * texts.
 */
#include "core/analysis/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pm::analysis {
namespace {

using ::testing::ElementsAreArray;

// A dot in first place starts a name and not an extension, so ".hidden" stays whole. In ".." the
// second dot is cut off, which leaves ".".
TEST(FileStem, CutsTheLastExtensionOnly) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {".hidden", ".hidden"}, {"a.b.c", "a.b"}, {"name.", "name"}, {"name", "name"}, {"", ""}, {"..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_stem(c.name), c.stem);
  }
}

// A record with only the fields the name rules read.
struct Named {
  MediaList list;
  // Use the returned reference before the next add, which may move the records.
  const Media& add(std::string_view rel, std::string_view entry, std::string_view kind, std::string_view ext) {
    Media m;
    m.rel = list.texts.add(rel);
    m.entry = list.texts.add(entry);
    m.kind = list.texts.add(kind);
    m.ext = list.texts.add(ext);
    list.items.push_back(m);
    return list.items.back();
  }
};

// The key is the lower-cased last path component without its extension. A sidecar, known by its
// kind or its extension, also loses one inner extension if that is a media one:
// "IMG_0001.HEIC.xmp" becomes "IMG_0001.HEIC", then "img_0001". A photo does not, so
// "IMG_0001.JPG.jpg" keeps its inner ".jpg".
TEST(PairingStem, StillsVideosAndSidecarsOfOnePhotoShareAStem) {
  const struct {
    const char* name;
    const char* rel;
    const char* entry;
    const char* kind;
    const char* ext;
    const char* stem;
  } cases[] = {
      {"photo", "DCIM/IMG_0001.HEIC", "", "photo", "heic", "img_0001"},
      {"video", "DCIM/IMG_0001.MOV", "", "video", "mov", "img_0001"},
      {"sidecar naming its photo", "DCIM/IMG_0001.HEIC.xmp", "", "sidecar", "xmp", "img_0001"},
      {"sidecar of the bare name", "DCIM/IMG_0001.xmp", "", "sidecar", "xmp", "img_0001"},
      {"photo with a doubled extension keeps the inner one", "IMG_0001.JPG.jpg", "", "photo", "jpg", "img_0001.jpg"},
      {"sidecar inner text that is no media extension", "notes.txt.xmp", "", "sidecar", "xmp", "notes.txt"},
      {"sidecar loses one inner extension only", "img_1.jpg.mov.xmp", "", "sidecar", "xmp", "img_1.jpg"},
      {"sidecar by extension though stored as another kind", "IMG_2.JPG.aae", "", "photo", "aae", "img_2"},
      {"sidecar by kind with an unlisted extension", "IMG_3.MP4.json", "", "sidecar", "json", "img_3"},
      {"sidecar whose inner dot ends the stem", "IMG_4..xmp", "", "sidecar", "xmp", "img_4."},
      {"sidecar whose inner dot starts the name", ".jpg.xmp", "", "sidecar", "xmp", ".jpg"},
      {"zip member: the member's name, not the zip's", "Takeout.ZIP", "Photos/IMG_5.JPG", "photo", "jpg", "img_5"},
      {"backslash separates components too", "old\\IMG_6.JPG", "", "photo", "jpg", "img_6"},
      {"hidden file keeps its whole name", "a/.Hidden", "", "photo", "", ".hidden"},
      {"full Unicode lower case", "\xc3\x84RGER.JPG", "", "photo", "jpg", "\xc3\xa4rger"},
      {"invalid UTF-8 still gives a key", "\xff" "A.JPG", "", "photo", "jpg", "\xef\xbf\xbd" "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Named n;
    EXPECT_EQ(pairing_stem(n.add(c.rel, c.entry, c.kind, c.ext)), c.stem);
  }
}

// The match is exact, so callers must pass the extension in lower case and without spaces: "CR2"
// and "nef " are refused.
TEST(IsRawExt, ExactLowerCaseListOnly) {
  const struct {
    const char* ext;
    bool raw;
  } cases[] = {
      {"CR2", false}, {"cr2", true}, {"raw", false}, {"tiff", false}, {"dng", true},
      {"pef", true},  {"", false},   {"nef ", false}, {"rw2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(is_raw_ext(c.ext), c.raw);
  }
}

// The payload is split at commas, each piece is cut at its first colon, and the results are sorted
// by byte value and made distinct. An unset or empty payload has no tags, but an empty piece
// beside a comma counts as one: "mpf," gives "" and "mpf".
TEST(EmbeddedTags, SortedDistinctTagsWithoutDetails) {
  const struct {
    const char* name;
    std::optional<std::string> payload;
    std::vector<std::string_view> tags;
  } cases[] = {
      {"details dropped and sorted", "trailing:412,motion_photo", {"motion_photo", "trailing"}},
      {"repeats collapse", "mpf,mpf:2", {"mpf"}},
      {"absent", std::nullopt, {}},
      {"empty text", "", {}},
      {"empty pieces are a tag", "a,,b", {"", "a", "b"}},
      {"trailing comma", "mpf,", {"", "mpf"}},
      {"only the first colon cuts", "x:1:2", {"x"}},
      {"byte order", "b,B,a", {"B", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaList list;
    Media m;
    if (c.payload) m.payload = OptText(list.texts.add(*c.payload));
    list.items.push_back(m);
    // Compares order and length too, so an unsorted or repeated tag fails.
    EXPECT_THAT(embedded_tags(list[0]), ElementsAreArray(c.tags));
  }
}

}  // namespace
}  // namespace pm::analysis

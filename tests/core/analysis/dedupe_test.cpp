/*
 * Checks how byte-identical files are found and gathered under the one that is kept, how chains of
 * copies are closed, and how the choice of the kept file is put into words. Working tables are
 * built by hand, with texts stored in the file list's own pool. find_exact_copies reads the files
 * and assets and fills in verdicts, groups, consumed flags and the hard link counter.
 * close_copy_chains runs after the verdicts are set and redirects verdicts and groups to the file
 * at the end of each chain. The line helpers turn the tables into short texts, so a case can state
 * its whole expected result.
 */
#include "core/analysis/dedupe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pm::analysis {
namespace {

// A file as a test states it. Of files equal in everything else, the one
// with the shorter or byte-wise smaller name is kept.
struct F {
  std::string cid;
  std::string rel;
  // Not derived from `rel`, so a case with another file type has to set both.
  std::string ext = "jpg";
  // The path inside a zip; empty means a plain file on disk.
  std::string entry = "";
  std::optional<std::int64_t> dev = std::nullopt, inode = std::nullopt;
  std::optional<std::string> payload = std::nullopt;
};

// Builds working tables by hand: files in the order added, assets from
// lists of file positions (the primary first).
struct Tables {
  WorkingTables t;

  // Returns the file's position, which assets, verdicts and expected lines refer to. The stored id
  // is one higher.
  std::uint32_t file(const F& f) {
    MediaList& list = t.files;
    Media m;
    m.id = static_cast<std::int64_t>(list.size()) + 1;
    m.blake3 = list.texts.add(f.cid);
    m.rel = list.texts.add(f.rel);
    m.entry = list.texts.add(f.entry);
    // A zip member is shown as the zip's path, an exclamation mark and the inner path: t.zip with
    // entry 2.jpg becomes /src/t.zip!2.jpg.
    m.display = list.texts.add(f.entry.empty() ? "/src/" + f.rel : "/src/" + f.rel + "!" + f.entry);
    m.ext = list.texts.intern(f.ext);
    m.kind = list.texts.intern("photo");
    // Size and decode results are the same for all files, so they cannot decide which file is
    // kept. That is left to what a case sets, such as the payload or the name.
    m.width = 100;
    m.height = 100;
    m.decode_ok = true;
    m.ends_with_eoi = true;
    m.dev = f.dev;
    m.inode = f.inode;
    if (f.payload) m.payload = OptText(list.texts.add(*f.payload));
    list.items.push_back(m);
    return static_cast<std::uint32_t>(list.size() - 1);
  }

  // Needs at least one member, already added with file(). Callers put the file() calls in a braced
  // list, whose items are evaluated from left to right, so positions follow the written order and
  // the primary has the lowest new one.
  std::uint32_t asset(std::vector<std::uint32_t> members) {
    AssetGrouping& g = t.assets;
    const auto a = static_cast<std::uint32_t>(g.assets.size());
    // The table must cover the files added so far before it is written below. A file not yet given
    // to an asset reads as asset 0.
    if (g.asset_of_file.size() < t.files.size()) g.asset_of_file.resize(t.files.size());
    for (std::uint32_t f : members) g.asset_of_file[f] = a;
    GroupedAsset asset;
    // Read before `members` is moved from two lines below.
    asset.primary = members.front();
    // More than one member makes a live photo here, whatever the file types are.
    asset.kind = members.size() > 1 ? AssetKind::live_photo : AssetKind::single;
    asset.members = std::move(members);
    g.assets.push_back(std::move(asset));
    return a;
  }

  // Each file an asset of its own.
  void singles(std::initializer_list<F> files) {
    for (const F& f : files) asset({file(f)});
  }
};

// A line such as "2->0 duplicate_of: ..." says that file 2 is a copy of file 0, and why. Files
// without a verdict are left out, so an empty list means that no file was judged a copy.
std::vector<std::string> verdict_lines(const WorkingTables& t) {
  std::vector<std::string> out;
  for (std::size_t f = 0; f < t.verdicts.size(); ++f)
    if (const auto& v = t.verdicts[f])
      out.push_back(fmt::format("{}->{} {}: {}", f, v->target, db::ledger_outcome_text(v->outcome), v->reason));
  return out;
}

// A line such as "duplicate@0: a1/f2 duplicate" names the class and kept file of a group, then the
// asset, file and verdict of each member. Groups and members keep the order they have in the
// tables, so the expected lines check that order too.
std::vector<std::string> group_lines(const WorkingTables& t) {
  std::vector<std::string> out;
  for (const auto& [key, members] : t.groups) {
    std::string line = fmt::format("{}@{}:", analysis_class_word(key.cls), key.keeper);
    for (const GroupMember& m : members) {
      line += fmt::format(" a{}/f{} {}", m.asset, m.file, analysis_class_word(m.verdict));
      if (m.detail) line += fmt::format(" ({})", *m.detail);
      if (m.tile_max) line += fmt::format(" tile {}", *m.tile_max);
    }
    out.push_back(line);
  }
  return out;
}

// Positions of the assets marked as used up. In the cases below these are the copied assets, while
// the kept asset is not marked.
std::vector<std::uint32_t> consumed_assets(const WorkingTables& t) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t a = 0; a < t.consumed.size(); ++a)
    if (t.consumed[a]) out.push_back(a);
  return out;
}

using Lines = std::vector<std::string>;

TEST(ExactCopies, FindsKeepersAndCopies) {
  const struct {
    const char* name;
    std::function<void(Tables&)> build;
    Lines verdicts;
    Lines groups;
    std::vector<std::uint32_t> consumed;
    std::uint64_t hard_links;
  } cases[] = {
      {"live photos with the same still but different videos are no copies, not even file by file",
       [](Tables& b) {
         // The files are 0 and 1 here and 2 and 3 in the next asset. An asset is a copy only if
         // all its members are found in the other one. V1 and V2 differ, so nothing is marked, and
         // the equal stills do not become copies on their own either.
         b.asset({b.file({.cid = "S", .rel = "1.heic", .ext = "heic"}),
                  b.file({.cid = "V1", .rel = "1.mov", .ext = "mov"})});
         b.asset({b.file({.cid = "S", .rel = "2.heic", .ext = "heic"}),
                  b.file({.cid = "V2", .rel = "2.mov", .ext = "mov"})});
       },
       {}, {}, {}, 0},
      {"whole live photo copied: the still by its own right, the video as part of the asset",
       [](Tables& b) {
         // Files 2 and 3 pair with 0 and 1. Both get a verdict, but the group names the copied
         // asset once, by its primary, so file 3 does not appear there.
         b.asset({b.file({.cid = "S", .rel = "1.heic", .ext = "heic"}),
                  b.file({.cid = "V", .rel = "1.mov", .ext = "mov"})});
         b.asset({b.file({.cid = "S", .rel = "2.heic", .ext = "heic"}),
                  b.file({.cid = "V", .rel = "2.mov", .ext = "mov"})});
       },
       {"2->0 duplicate_of: byte-identical (BLAKE3)",
        "3->1 duplicate_of: byte-identical (BLAKE3), part of a copied asset"},
       {"duplicate@0: a1/f2 duplicate"}, {1}, 0},
      {"single jpeg like a live photo's still, the live photo ranked first at asset level",
       [](Tables& b) {
         b.asset({b.file({.cid = "S", .rel = "1.jpg"}), b.file({.cid = "V", .rel = "1.mov", .ext = "mov"})});
         // The only member of this asset is found in the live photo, so it is a full copy. The
         // reverse does not hold, as the video has no match here.
         b.singles({{.cid = "S", .rel = "2.jpg"}});
       },
       {"2->0 duplicate_of: byte-identical (BLAKE3)"}, {"duplicate@0: a1/f2 duplicate"}, {1}, 0},
      {"single jpeg like a live photo's still, the jpeg ranked first: the still is still kept",
       [](Tables& b) {
         b.asset({b.file({.cid = "S", .rel = "1.jpg"}), b.file({.cid = "V", .rel = "1.mov", .ext = "mov"})});
         // The payload ranks this jpeg first. Dropping the live photo for it would still lose the
         // video, which has no copy, so file 0 is kept all the same.
         b.singles({{.cid = "S", .rel = "2.jpg", .payload = "mpf"}});
       },
       {"2->0 duplicate_of: byte-identical (BLAKE3)"}, {"duplicate@0: a1/f2 duplicate"}, {1}, 0},
      {"three identical single files form one group",
       [](Tables& b) {
         // Both later files point straight at file 0; file 2 is not chained through file 1.
         b.singles({{.cid = "A", .rel = "1.jpg"}, {.cid = "A", .rel = "2.jpg"}, {.cid = "A", .rel = "3.jpg"}});
       },
       {"1->0 duplicate_of: byte-identical (BLAKE3)", "2->0 duplicate_of: byte-identical (BLAKE3)"},
       {"duplicate@0: a1/f1 duplicate a2/f2 duplicate"}, {1, 2}, 0},
      {"hard link outside a zip",
       [](Tables& b) {
         // Equal device and inode numbers mean two names for the same data on disk, so the reason
         // changes and the counter goes to 1. The file still joins the duplicate group as usual.
         b.singles({{.cid = "A", .rel = "1.jpg", .dev = 5, .inode = 9},
                    {.cid = "A", .rel = "2.jpg", .dev = 5, .inode = 9}});
       },
       {"1->0 duplicate_of: hard link of the kept file (same data on disk)"},
       {"duplicate@0: a1/f1 duplicate"}, {1}, 1},
      {"same device and index inside a zip is no hard link",
       [](Tables& b) {
         // A zip member carries the numbers of the zip file around it. They say nothing about the
         // member's own data, so only the equal content counts.
         b.singles({{.cid = "A", .rel = "1.jpg", .dev = 5, .inode = 9},
                    {.cid = "A", .rel = "t.zip", .entry = "2.jpg", .dev = 5, .inode = 9}});
       },
       {"1->0 duplicate_of: byte-identical (BLAKE3)"}, {"duplicate@0: a1/f1 duplicate"}, {1}, 0},
      {"an unknown file index is no hard link",
       [](Tables& b) {
         // The second file has a device but no inode, and half a match does not prove a shared
         // file.
         b.singles({{.cid = "A", .rel = "1.jpg", .dev = 5, .inode = 9},
                    {.cid = "A", .rel = "2.jpg", .dev = 5}});
       },
       {"1->0 duplicate_of: byte-identical (BLAKE3)"}, {"duplicate@0: a1/f1 duplicate"}, {1}, 0},
      {"a hard link inside a copied asset is still a hard link",
       [](Tables& b) {
         // Only the videos, files 1 and 3, are linked. Their reason replaces the text about being
         // part of a copied asset, and the link is counted although file 3 is not the primary.
         b.asset({b.file({.cid = "S", .rel = "1.heic", .ext = "heic"}),
                  b.file({.cid = "V", .rel = "1.mov", .ext = "mov", .dev = 1, .inode = 7})});
         b.asset({b.file({.cid = "S", .rel = "2.heic", .ext = "heic"}),
                  b.file({.cid = "V", .rel = "2.mov", .ext = "mov", .dev = 1, .inode = 7})});
       },
       {"2->0 duplicate_of: byte-identical (BLAKE3)",
        "3->1 duplicate_of: hard link of the kept file (same data on disk)"},
       {"duplicate@0: a1/f2 duplicate"}, {1}, 1},
      {"copied members are matched by extension first",
       [](Tables& b) {
         // All four files have content A, so content alone cannot pair them. Going by position
         // would give 2->0 and 3->1; going by extension gives 2->1 for jpeg and 3->0 for jpg. The
         // text about a copied asset is missing from file 2 because it is the primary.
         b.asset({b.file({.cid = "A", .rel = "1.jpg"}), b.file({.cid = "A", .rel = "1.jpeg", .ext = "jpeg"})});
         b.asset({b.file({.cid = "A", .rel = "2.jpeg", .ext = "jpeg"}), b.file({.cid = "A", .rel = "2.jpg"})});
       },
       {"2->1 duplicate_of: byte-identical (BLAKE3)",
        "3->0 duplicate_of: byte-identical (BLAKE3), part of a copied asset"},
       {"duplicate@0: a1/f2 duplicate"}, {1}, 0},
      {"chain of three: a copy of a single jpeg that itself becomes a copy of a live still",
       [](Tables& b) {
         // The payload ranks file 0 above the other single jpeg, file 3. File 0 in turn is a copy
         // of the live still, file 1, so file 3 has to end at 1 as well: a verdict must not point
         // at a file that is itself a copy.
         b.singles({{.cid = "S", .rel = "1.jpg", .payload = "mpf"}});
         b.asset({b.file({.cid = "S", .rel = "2.jpg"}), b.file({.cid = "V", .rel = "2.mov", .ext = "mov"})});
         b.singles({{.cid = "S", .rel = "3.jpg"}});
       },
       {"0->1 duplicate_of: byte-identical (BLAKE3)", "3->1 duplicate_of: byte-identical (BLAKE3)"},
       {"duplicate@1: a0/f0 duplicate a2/f3 duplicate"}, {0, 2}, 0},
      {"content ids are grouped by their bytes, groups by keeper",
       [](Tables& b) {
         // Files 0 and 2 share B, and 1 and 3 share A. The group kept by file 0 comes first
         // although A sorts before B, since groups go by keeper. C occurs once and forms no group.
         b.singles({{.cid = "B", .rel = "1.jpg"}, {.cid = "A", .rel = "2.jpg"}, {.cid = "B", .rel = "3.jpg"},
                    {.cid = "A", .rel = "4.jpg"}, {.cid = "C", .rel = "5.jpg"}});
       },
       {"2->0 duplicate_of: byte-identical (BLAKE3)", "3->1 duplicate_of: byte-identical (BLAKE3)"},
       {"duplicate@0: a2/f2 duplicate", "duplicate@1: a3/f3 duplicate"}, {2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables b;
    c.build(b);
    find_exact_copies(b.t);
    EXPECT_EQ(verdict_lines(b.t), c.verdicts);
    EXPECT_EQ(group_lines(b.t), c.groups);
    EXPECT_EQ(consumed_assets(b.t), c.consumed);
    // The flags and verdicts are sized for all assets and files even when no copy is found, so
    // later code can index them without a check.
    EXPECT_EQ(b.t.consumed.size(), b.t.assets.assets.size());
    EXPECT_EQ(b.t.verdicts.size(), b.t.files.size());
    EXPECT_EQ(b.t.counters.hard_links, c.hard_links);
  }
}

TEST(ExactCopies, MemberPairing) {
  // Kept asset: 0 A.jpg, 1 A.heic, 2 B.mov.
  Tables b;
  // Braced items are evaluated in order, so the kept files get positions 0, 1 and 2, which are the
  // numbers in the expected matches.
  const std::vector<std::uint32_t> kept = {b.file({.cid = "A", .rel = "k.jpg"}),
                                           b.file({.cid = "A", .rel = "k.heic", .ext = "heic"}),
                                           b.file({.cid = "B", .rel = "k.mov", .ext = "mov"})};
  // The first kept file with content A is 0, so answer 1 shows that an equal extension outranks
  // position.
  const std::uint32_t heic = b.file({.cid = "A", .rel = "c.heic", .ext = "heic"});
  // No kept file is a png, so the first one with the same content, 0, is taken. An extension is a
  // preference and not a condition.
  const std::uint32_t png = b.file({.cid = "A", .rel = "c.png", .ext = "png"});
  const std::uint32_t upper = b.file({.cid = "A", .rel = "c.JPG", .ext = "JPG"});
  const std::uint32_t mov = b.file({.cid = "B", .rel = "c.mov", .ext = "mov"});
  const std::uint32_t other = b.file({.cid = "C", .rel = "c.gif", .ext = "gif"});

  const struct {
    const char* name;
    std::uint32_t member;
    std::optional<std::uint32_t> match;
  } cases[] = {
      {"same content and extension beats the first", heic, 1},
      {"no extension alike: the first of the same content", png, 0},
      {"extensions compare case-sensitively", upper, 0},
      {"content found once", mov, 2},
      {"content missing", other, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_member(b.t.files, c.member, kept), c.match);
  }

  const std::vector<std::uint32_t> whole = {heic, mov};
  EXPECT_EQ(pair_asset_members(b.t.files, whole, kept), (std::vector<MemberPair>{{heic, 1}, {mov, 2}}));
  // Two of the three members have a match, but one missing content makes the whole result empty.
  // Partial pairs are not returned, so an asset cannot be taken for a copy while one of its files
  // would be lost.
  const std::vector<std::uint32_t> incomplete = {heic, other, mov};
  EXPECT_EQ(pair_asset_members(b.t.files, incomplete, kept), std::nullopt);
}

TEST(CopyReason, HardLinkComesFirstAndIsCounted) {
  Tables b;
  // The kept file in all cases; the other three are compared with it.
  const auto plain = b.file({.cid = "A", .rel = "1.jpg", .dev = 3, .inode = 4});
  const auto link = b.file({.cid = "A", .rel = "2.jpg", .dev = 3, .inode = 4});
  // Inode numbers are unique only within one device, so the same 4 on device 8 is another file.
  const auto other_dev = b.file({.cid = "A", .rel = "3.jpg", .dev = 8, .inode = 4});
  const auto zipped = b.file({.cid = "A", .rel = "1.jpg", .entry = "x.jpg", .dev = 3, .inode = 4});
  const struct {
    const char* name;
    std::uint32_t copy;
    // Adds the words about a copied asset to the byte-identical reason. A hard link has one text
    // for both values.
    bool part;
    const char* reason;
    std::uint64_t links;
  } cases[] = {
      {"hard link", link, false, "hard link of the kept file (same data on disk)", 1},
      {"hard link in a copied asset", link, true, "hard link of the kept file (same data on disk)", 1},
      {"other device", other_dev, false, "byte-identical (BLAKE3)", 0},
      {"other device in a copied asset", other_dev, true, "byte-identical (BLAKE3), part of a copied asset", 0},
      {"zip member with the zip's device and index", zipped, false, "byte-identical (BLAKE3)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_reason adds to the caller's counter, so each case starts from its own zero.
    std::uint64_t links = 0;
    EXPECT_EQ(copy_reason(b.t.files[c.copy], b.t.files[plain], c.part, links), c.reason);
    EXPECT_EQ(links, c.links);
  }
}

// Uses one number for both asset and file, as if each file were an asset of its own, so member(1)
// prints as a1/f1.
GroupMember member(std::uint32_t file, AnalysisClass verdict = AnalysisClass::duplicate,
                   std::optional<double> tile = std::nullopt) {
  GroupMember m;
  m.tile_max = tile;
  m.asset = file;
  m.file = file;
  m.verdict = verdict;
  return m;
}

FileVerdict copy_of(std::uint32_t target, std::string reason,
                    db::LedgerOutcome outcome = db::LedgerOutcome::duplicate_of) {
  return FileVerdict{target, outcome, std::move(reason)};
}

// Each verdict is followed from target to target until a file without a verdict is reached. If a
// step on the way from there is a merge, a plain copy becomes merged too and its reason says so.
// Groups move to the final file along with their keeper.
TEST(CopyChains, ClosedAfterTheVerdicts) {
  using enum AnalysisClass;
  static constexpr auto merged = db::LedgerOutcome::merged_into;
  const struct {
    const char* name;
    std::function<void(WorkingTables&)> build;
    Lines verdicts;
    Lines groups;
  } cases[] = {
      {"a duplicate group whose keeper became a same-photo copy joins that photo's group",
       [](WorkingTables& t) {
         t.verdicts[1] = copy_of(0, "byte-identical (BLAKE3)");
         t.verdicts[2] = copy_of(0, "hard link of the kept file (same data on disk)");
         // File 0 had two copies and is now itself merged into 3. Its duplicate group is
         // dissolved, and members 1 and 2 go behind a0 in the same-photo group with a changed
         // verdict and a note. They get no tile value, as they were not compared with the kept
         // file.
         t.verdicts[0] = copy_of(3, "same photo", merged);
         t.groups[{duplicate, 0}] = {member(1), member(2)};
         t.groups[{same_photo, 3}] = {member(0, same_photo, 0.5)};
       },
       {"0->3 merged_into: same photo",
        "1->3 merged_into: byte-identical (BLAKE3); that copy is the same photo as the kept file",
        "2->3 merged_into: hard link of the kept file (same data on disk); that copy is the same photo as the "
        "kept file"},
       {"same_photo@3: a0/f0 same_photo tile 0.5 a1/f1 same_photo (byte-identical to a same-photo copy) "
        "a2/f2 same_photo (byte-identical to a same-photo copy)"}},
      {"a chain of three reaches the kept file, merged on the way",
       [](WorkingTables& t) {
         // Files 0 and 1 are two plain steps away from the merge or fewer, and both end at 3 as
         // merged. File 2 was merged already, so its reason stays as it was.
         t.verdicts[0] = copy_of(1, "r0");
         t.verdicts[1] = copy_of(2, "r1");
         t.verdicts[2] = copy_of(3, "r2", merged);
       },
       {"0->3 merged_into: r0; that copy is the same photo as the kept file",
        "1->3 merged_into: r1; that copy is the same photo as the kept file", "2->3 merged_into: r2"},
       {}},
      {"a merge past the first step still counts",
       [](WorkingTables& t) {
         t.verdicts[0] = copy_of(1, "r0");
         // The merge is the second step for file 0 and the first for file 1. File 2 lies behind it
         // and has only a plain step left, so it alone stays duplicate_of.
         t.verdicts[1] = copy_of(2, "r1", merged);
         t.verdicts[2] = copy_of(3, "r2");
       },
       {"0->3 merged_into: r0; that copy is the same photo as the kept file", "1->3 merged_into: r1",
        "2->3 duplicate_of: r2"},
       {}},
      {"a copy already merged keeps its reason",
       [](WorkingTables& t) {
         // File 0 moves on to target 2, but the note is added only when a plain copy turns into a
         // merged one.
         t.verdicts[0] = copy_of(1, "r0", merged);
         t.verdicts[1] = copy_of(2, "r1", merged);
       },
       {"0->2 merged_into: r0", "1->2 merged_into: r1"}, {}},
      {"a duplicate group whose keeper is a plain copy stays a duplicate group",
       [](WorkingTables& t) {
         t.verdicts[1] = copy_of(0, "r1");
         t.verdicts[0] = copy_of(2, "r0");
         // Only member 1 is in the group. It moves from keeper 0 to keeper 2 with its class
         // unchanged, and file 0 is not added to it just because it has a verdict.
         t.groups[{duplicate, 0}] = {member(1)};
       },
       {"0->2 duplicate_of: r0", "1->2 duplicate_of: r1"}, {"duplicate@2: a1/f1 duplicate"}},
      {"a reviewed group follows its keeper and keeps its class and verdicts",
       [](WorkingTables& t) {
         t.verdicts[0] = copy_of(3, "same photo", merged);
         // Unlike a duplicate group, this one does not turn into same_photo when its keeper is
         // merged. It joins the group of its own class at keeper 3, behind the member already
         // there, so a2 is listed before a1.
         t.groups[{resaved, 0}] = {member(1, resaved, 2.0)};
         t.groups[{resaved, 3}] = {member(2, resaved, 1.0)};
       },
       {"0->3 merged_into: same photo"}, {"resaved@3: a2/f2 resaved tile 1 a1/f1 resaved tile 2"}},
      {"targets that loop are left as they are",
       [](WorkingTables& t) {
         // Files 0 and 1 point at each other, so there is no final file. The walk has to stop by
         // itself, and both the verdicts and the group stay as given.
         t.verdicts[0] = copy_of(1, "r0");
         t.verdicts[1] = copy_of(0, "r1");
         t.groups[{duplicate, 0}] = {member(2)};
       },
       {"0->1 duplicate_of: r0", "1->0 duplicate_of: r1"}, {"duplicate@0: a2/f2 duplicate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables hold no files or assets, so the closing has to manage with verdicts and groups
    // alone. The four verdict slots cover files 0 to 3, and those a case does not set stay empty.
    WorkingTables t;
    t.verdicts.resize(4);
    c.build(t);
    close_copy_chains(t);
    EXPECT_EQ(verdict_lines(t), c.verdicts);
    EXPECT_EQ(group_lines(t), c.groups);
  }
}

// The exact phase and the closing after the verdicts together: a copy of
// a file later judged the same photo as another ends up under that photo.
TEST(CopyChains, ExactGroupFollowsItsKeeperIntoSamePhoto) {
  Tables b;
  b.singles({{.cid = "A", .rel = "1.jpg"}, {.cid = "A", .rel = "2.jpg"}, {.cid = "X", .rel = "3.jpg"}});
  // Leaves the verdict 1->0 and a duplicate group kept by file 0, which the next lines build on.
  find_exact_copies(b.t);
  // Stands in for a later judgement. The verdict and the matching group entry are set together,
  // because the closing moves existing entries and would not add file 0 to the group by itself.
  b.t.verdicts[0] = copy_of(2, "same photo", db::LedgerOutcome::merged_into);
  b.t.groups[{AnalysisClass::same_photo, 2}].push_back(member(0, AnalysisClass::same_photo));
  close_copy_chains(b.t);
  EXPECT_EQ(verdict_lines(b.t),
            (Lines{"0->2 merged_into: same photo",
                   "1->2 merged_into: byte-identical (BLAKE3); that copy is the same photo as the kept file"}));
  EXPECT_EQ(group_lines(b.t),
            (Lines{"same_photo@2: a0/f0 same_photo a1/f1 same_photo (byte-identical to a same-photo copy)"}));
}


// One member of a group as a keeper-explanation case states it: a plain
// file on disk, 100 × 100, decoded whole, content "A", unless said.
struct X {
  std::string source = "folder";
  std::string rel = "a.jpg";
  std::string cid = "A";
  std::optional<std::string> payload = std::nullopt;
  std::optional<std::uint32_t> width = 100, height = 100;
  std::optional<bool> decode_ok = true, eoi = true;
  bool gps = false, sc_geo = false;
  std::optional<std::string> date_source = std::nullopt;
  std::optional<std::string> album = std::nullopt, folder_name = std::nullopt, collection = std::nullopt;
  // The number of files in this member's asset. Media has no place for it in add_member, so it
  // goes to explain_keeper separately.
  std::uint64_t asset_files = 1;
  std::string entry = "";
  std::string ext = "jpg";
  std::int64_t size = 0;
};

// Sets no display path, so an explanation has to come from the separate fields, such as source,
// path, zip entry and content id.
std::uint32_t add_member(MediaList& list, const X& x) {
  Media m;
  m.id = static_cast<std::int64_t>(list.size()) + 1;
  m.source_kind = list.texts.intern(x.source);
  m.rel = list.texts.add(x.rel);
  m.blake3 = list.texts.add(x.cid);
  m.kind = list.texts.intern("photo");
  m.entry = list.texts.add(x.entry);
  m.ext = list.texts.intern(x.ext);
  m.size = x.size;
  m.width = x.width;
  m.height = x.height;
  m.decode_ok = x.decode_ok;
  m.ends_with_eoi = x.eoi;
  // The coordinates are arbitrary and differ between the two fields. The cases depend on whether a
  // position is present, not on where it is.
  if (x.gps) m.gps = GeoPoint{1, 2, std::nullopt};
  if (x.sc_geo) m.sc_geo = GeoPoint{3, 4, std::nullopt};
  // Keeps "not set" apart from "set but empty": nullopt gives an empty OptText, while "" is stored
  // as a text. The cases with an empty payload depend on that difference.
  const auto text = [&](const std::optional<std::string>& t) {
    return t ? OptText(list.texts.add(*t)) : OptText();
  };
  m.payload = text(x.payload);
  m.date_source = text(x.date_source);
  m.album = text(x.album);
  m.folder_name = text(x.folder_name);
  m.collection = text(x.collection);
  list.items.push_back(m);
  return static_cast<std::uint32_t>(list.size() - 1);
}

// A sentence names the source first and then the reasons in a fixed order: decoding, embedded
// data, complete asset, pixels or bytes, position, date, album. The shortest path is named only
// when no such reason applies, with "identical copies" before it if all members share the keeper's
// content id. A reason needs only one other member that lacks the property, so with two others of
// which one has GPS, the keeper is still said to have GPS.
TEST(KeeperExplanation, SaysWhyTheKeeperWasKept) {
  const struct {
    const char* name;
    // What the keeper shares with the others earns nothing: an edited name in the keeper itself
    // takes away "original", and a payload counts only beside a member without one. "Original"
    // needs another member whose own file name is marked as edited; a folder with such a name does
    // not count.
    X keeper;
    // A missing width or height makes a photo no larger than another, so a keeper of width 4000
    // without a height does not beat 10 x 10. A keeper of 65536 x 65536 has 4,294,967,296 pixels,
    // which would wrap to 0 in 32 bits and lose to 100 x 100. Bytes are compared only at equal,
    // known pixel counts and in one format, where jpg and jpeg are the same: 2000 bytes beat 1000
    // as jpeg but not against a png.
    std::vector<X> others;
    const char* says;
  } cases[] = {
      // The source, and the fallback when nothing else sets the keeper apart.
      {"alone", {}, {}, "Kept: from disk, identical copies, shortest path"},
      {"identical copy", {}, {{.rel = "b.jpg"}}, "Kept: from disk, identical copies, shortest path"},
      {"one other content", {}, {{.rel = "b.jpg"}, {.rel = "c.jpg", .cid = "B"}}, "Kept: from disk, shortest path"},
      {"takeout zip", {.source = "takeout_zip"}, {{}}, "Kept: from Google Takeout, identical copies, shortest path"},
      {"takeout folder", {.source = "takeout_folder"}, {{}},
       "Kept: from Google Takeout, identical copies, shortest path"},
      {"amazon", {.source = "amazon"}, {{}}, "Kept: from Amazon Photos, identical copies, shortest path"},
      {"icloud", {.source = "icloud"}, {{}}, "Kept: from iCloud, identical copies, shortest path"},
      {"source kinds compare exactly", {.source = "iCloud"}, {{}}, "Kept: from disk, identical copies, shortest path"},
      {"unedited keeper beside an edited copy", {}, {{.rel = "a-edited.jpg"}},
       "Kept: original from disk, identical copies, shortest path"},
      {"edited keeper beside an edited copy", {.rel = "a-edited.jpg"}, {{.rel = "b-edited.jpg"}},
       "Kept: from disk, identical copies, shortest path"},
      {"edited name only in a folder", {}, {{.rel = "x-edited/b.jpg"}},
       "Kept: from disk, identical copies, shortest path"},
      {"zip member", {.rel = "photos.zip", .entry = "a.jpg"}, {{}},
       "Kept: from a zip archive, identical copies, shortest path"},
      {"unedited zip member", {.rel = "photos.zip", .entry = "a.jpg"}, {{.rel = "a-edited.jpg"}},
       "Kept: original from a zip archive, identical copies, shortest path"},
      {"takeout zip member", {.source = "takeout_zip", .rel = "takeout.zip", .entry = "a.jpg"}, {{}},
       "Kept: from Google Takeout, identical copies, shortest path"},

      // Decoding.
      {"other fails to decode", {}, {{.decode_ok = false}},
       "Kept: from disk, decodes cleanly (the other copy is cut off or damaged)"},
      {"other cut off", {}, {{.eoi = false}}, "Kept: from disk, decodes cleanly (the other copy is cut off or damaged)"},
      {"keeper without decode results", {.decode_ok = std::nullopt, .eoi = std::nullopt}, {{.decode_ok = false}},
       "Kept: from disk, decodes cleanly (the other copy is cut off or damaged)"},
      {"other without decode results", {}, {{.decode_ok = std::nullopt, .eoi = std::nullopt}},
       "Kept: from disk, identical copies, shortest path"},
      {"keeper cut off too", {.eoi = false}, {{.decode_ok = false}}, "Kept: from disk, identical copies, shortest path"},

      // Embedded data.
      {"motion photo before gain map", {.payload = "mpf,motion_photo:4096"}, {{}},
       "Kept: from disk, has the Motion Photo video"},
      {"gain map", {.payload = "mpf"}, {{}}, "Kept: from disk, has the HDR gain map / extra frames"},
      {"other embedded data", {.payload = "xmp_gcontainer:12"}, {{}}, "Kept: from disk, has extra embedded data"},
      {"other's empty payload counts as none", {.payload = "mpf"}, {{.payload = ""}},
       "Kept: from disk, has the HDR gain map / extra frames"},
      {"keeper's empty payload earns nothing", {.payload = ""}, {{}},
       "Kept: from disk, identical copies, shortest path"},
      {"both carry data", {.payload = "mpf"}, {{.payload = "motion_photo"}},
       "Kept: from disk, identical copies, shortest path"},

      // Asset completeness.
      {"other asset smaller", {.asset_files = 2}, {{.asset_files = 1}},
       "Kept: from disk, complete asset (Live Photo video, RAW or sidecars)"},
      {"assets alike", {.asset_files = 2}, {{.asset_files = 2}}, "Kept: from disk, identical copies, shortest path"},

      // Pixels.
      {"larger", {.width = 200}, {{}}, "Kept: from disk, larger"},
      {"keeper without a height", {.width = 4000, .height = std::nullopt}, {{.width = 10, .height = 10}},
       "Kept: from disk, identical copies, shortest path"},
      {"other without a width", {}, {{.width = std::nullopt}}, "Kept: from disk, larger"},
      {"counted in 64 bits", {.width = 65536, .height = 65536}, {{}}, "Kept: from disk, larger"},

      // Bytes at one pixel count.
      {"less compressed", {.size = 2000}, {{.cid = "B", .size = 1000}},
       "Kept: from disk, less compressed (more bytes in the same format)"},
      {"less compressed, another spelling", {.size = 2000}, {{.cid = "B", .ext = "jpeg", .size = 1000}},
       "Kept: from disk, less compressed (more bytes in the same format)"},
      {"another format", {.size = 2000}, {{.cid = "B", .ext = "png", .size = 1000}},
       "Kept: from disk, shortest path"},
      {"fewer pixels and bytes", {.width = 200, .size = 2000}, {{.cid = "B", .size = 1000}},
       "Kept: from disk, larger"},
      {"pixels unknown", {.height = std::nullopt, .size = 2000}, {{.cid = "B", .height = std::nullopt, .size = 1000}},
       "Kept: from disk, shortest path"},

      // Position.
      {"gps", {.gps = true}, {{}}, "Kept: from disk, has GPS"},
      {"takeout position", {.sc_geo = true}, {{}}, "Kept: from disk, has GPS"},
      {"other has a takeout position", {.gps = true}, {{.sc_geo = true}},
       "Kept: from disk, identical copies, shortest path"},

      // Dates.
      {"original date against none", {.date_source = "exif_original"}, {{}}, "Kept: from disk, has the original date"},
      {"original date against a weaker one", {.date_source = "takeout_json"}, {{.date_source = "file_mtime"}},
       "Kept: from disk, has the original date"},
      {"both original", {.date_source = "quicktime"}, {{.date_source = "exif_digitized"}},
       "Kept: from disk, identical copies, shortest path"},
      {"keeper's date not original", {.date_source = "filename"}, {{}},
       "Kept: from disk, identical copies, shortest path"},

      // Albums.
      {"album", {.album = "Trip"}, {{}}, "Kept: from disk, in an album or event folder"},
      {"event folder", {.folder_name = "2020-05 Trip"}, {{}}, "Kept: from disk, in an album or event folder"},
      {"other in a collection", {.album = "Trip"}, {{.collection = "Favourites"}},
       "Kept: from disk, identical copies, shortest path"},

      // Any other member is enough, and every reason comes in its order.
      {"one of two others lacks gps", {.gps = true}, {{.gps = true}, {.rel = "c.jpg"}}, "Kept: from disk, has GPS"},
      {"every reason",
       {.source = "icloud",
        .payload = "motion_photo",
        .width = 400,
        .gps = true,
        .date_source = "exif_original",
        .collection = "Favourites",
        .asset_files = 2},
       {{.rel = "a-edited.jpg", .cid = "B", .decode_ok = false}},
       "Kept: original from iCloud, decodes cleanly (the other copy is cut off or damaged), has the Motion Photo "
       "video, complete asset (Live Photo video, RAW or sidecars), larger, has GPS, has the original date, in an "
       "album or event folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list per case, so the keeper is at position 0 and the others follow in the order
    // written.
    MediaList list;
    const std::uint32_t keeper = add_member(list, c.keeper);
    std::vector<ExplainPeer> others;
    // Each peer pairs a position in the list with the size of that member's asset, the counterpart
    // of the keeper's own asset_files in the call below.
    for (const X& o : c.others) others.push_back({add_member(list, o), o.asset_files});
    // The whole sentence is compared, so a reason too many, a missing one or a changed order fails
    // the case.
    EXPECT_EQ(explain_keeper(list, keeper, c.keeper.asset_files, others), c.says);
  }
}

}  // namespace
}  // namespace pm::analysis

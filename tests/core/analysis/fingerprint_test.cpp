/*
 * Checks that the digest text from analysis_settings_fingerprint moves when an input of the
 * analysis moves and stays put when none does. The tests build lists of identical full records,
 * change one thing, and compare the result with that of an unchanged input. Three inputs are
 * varied in turn: the records with their order, the hasher already fed with stored data, and the
 * settings. A record's texts live in the TextPool of its own list, so an Edit receives that pool
 * together with the record.
 */
#include "core/analysis/fingerprint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pm::analysis {
namespace {

using Edit = std::function<void(Media&, TextPool&)>;

// A record with every field present and non-zero, so that a change of any
// one of them (to another value or to absent) can show.
Media full_record(TextPool& t, std::int64_t id) {
  // The texts go into the pool passed in, so the record is usable only while the list owning that
  // pool lives. A new field of Media needs a value here and a case in the table below, or a change
  // of it goes unnoticed.
  Media m;
  m.id = id;
  m.source_id = 2;
  m.source_kind = t.intern("local");
  m.root = t.intern("/src");
  m.rel = t.add("trip/archive.zip");
  m.entry = t.add("IMG_0001.jpg");
  m.display = t.add("/src/trip/archive.zip!IMG_0001.jpg");
  m.size = 123456;
  // 64 characters, the length of a BLAKE3 digest written in hex.
  m.blake3 = t.add(std::string(64, 'a'));
  m.kind = t.intern("photo");
  m.ext = t.intern("jpg");
  m.width = 4000;
  m.height = 3000;
  m.orientation = 6;
  m.decode_ok = true;
  m.ends_with_eoi = true;
  m.payload = OptText(t.add("mpf"));
  // Eight raw bytes, none of them zero, so the literal is not cut short. The phash case below
  // changes just the last one, 08 to 09.
  m.phash = OptText(t.add("\x01\x02\x03\x04\x05\x06\x07\x08"));
  m.make = OptText(t.intern("Canon"));
  m.model = OptText(t.intern("EOS"));
  m.best_date = OptText(t.add("2020-01-02 03:04:05"));
  m.date_source = OptText(t.intern("exif"));
  m.exif_dto = OptText(t.add("2020-01-02 03:04:05"));
  // Both positions must be present with an altitude: the edits write through `m.gps->` and
  // `m.sc_geo->`, which is undefined on an empty optional, and the altitude case needs something
  // to remove.
  m.gps = GeoPoint{48.1, 11.5, 520.0};
  m.burst_id = OptText(t.add("burst-1"));
  m.live_id = OptText(t.add("live-1"));
  m.takeout_album = OptText(t.add("Trip"));
  m.album = OptText(t.add("Trip album"));
  m.folder_name = OptText(t.add("trip"));
  m.collection = OptText(t.add("Holidays"));
  m.dev = 64769;
  m.inode = 1234;
  m.sc_title = OptText(t.add("IMG_0001.jpg"));
  m.sc_description = OptText(t.add("at the lake"));
  m.sc_geo = GeoPoint{48.2, 11.6, 510.0};
  m.has_exif = true;
  m.camera_exposure = true;
  m.user_comment = OptText(t.add("comment"));
  m.capture_id = OptText(t.add("cap-1"));
  return m;
}

// `count` full records with ids 1.., `edit` applied to the one at `at`.
MediaList records(std::size_t count, const Edit& edit = {}, std::size_t at = 1) {
  // `at` is an index from 0 while ids start at 1, so the default edits the second record, the one
  // with id 2. An `at` of `count` or more edits nothing, and a case built that way would compare
  // equal lists.
  MediaList list;
  for (std::size_t i = 0; i < count; ++i) {
    Media m = full_record(list.texts, static_cast<std::int64_t>(i + 1));
    // A default-made std::function is empty and tests false, which leaves all the records
    // unchanged.
    if (edit && i == at) edit(m, list.texts);
    list.items.push_back(m);
  }
  return list;
}

// The hasher gets the same fixed text on each call, so two results can differ only through the
// list or the settings.
std::string fingerprint_of(const MediaList& list, const AnalysisSettings& settings = {}) {
  hash::Blake3 stored;
  stored.update(std::string_view("stored digests and signatures"));
  return analysis_settings_fingerprint(list, settings, stored);
}

TEST(AnalysisFingerprint, IsStableOverTheSameInput) {
  // Two lists built apart (other pools, other addresses) with equal content.
  const std::string a = fingerprint_of(records(3));
  // The second list has its own pool, so equal results mean that contents were hashed and not
  // pointers.
  const std::string b = fingerprint_of(records(3));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 64u);
  // npos means that no character falls outside lowercase hex. With the length of 64 this is a
  // 32-byte digest in text form.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

// Each edit must give a result unlike the unedited one and unlike that of the cases before it. The
// second demand catches two changes that are rendered the same way, such as an absent payload and
// an empty one, or 0.0 and -0.0, which compare equal as numbers but must still differ here.
TEST(AnalysisFingerprint, ChangesWithEveryFieldOfARecord) {
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"id", [](Media& m, TextPool&) { m.id = 99; }},
      {"source_id", [](Media& m, TextPool&) { m.source_id = 3; }},
      {"source_kind", [](Media& m, TextPool& t) { m.source_kind = t.add("takeout"); }},
      {"root", [](Media& m, TextPool& t) { m.root = t.add("/src2"); }},
      {"rel", [](Media& m, TextPool& t) { m.rel = t.add("trip/other.zip"); }},
      {"entry", [](Media& m, TextPool& t) { m.entry = t.add("IMG_0002.jpg"); }},
      {"entry emptied", [](Media& m, TextPool& t) { m.entry = t.add(""); }},
      {"display", [](Media& m, TextPool& t) { m.display = t.add("/src/x"); }},
      {"size", [](Media& m, TextPool&) { m.size = 123457; }},
      {"blake3", [](Media& m, TextPool& t) { m.blake3 = t.add(std::string(64, 'b')); }},
      {"kind", [](Media& m, TextPool& t) { m.kind = t.add("video"); }},
      {"ext", [](Media& m, TextPool& t) { m.ext = t.add("jpeg"); }},
      {"width", [](Media& m, TextPool&) { m.width = 4001; }},
      {"width absent", [](Media& m, TextPool&) { m.width.reset(); }},
      {"height", [](Media& m, TextPool&) { m.height = 3001; }},
      {"orientation", [](Media& m, TextPool&) { m.orientation = 1; }},
      {"decode_ok", [](Media& m, TextPool&) { m.decode_ok = false; }},
      {"decode_ok absent", [](Media& m, TextPool&) { m.decode_ok.reset(); }},
      {"ends_with_eoi", [](Media& m, TextPool&) { m.ends_with_eoi = false; }},
      {"payload", [](Media& m, TextPool& t) { m.payload = OptText(t.add("mpf:2")); }},
      {"payload empty", [](Media& m, TextPool& t) { m.payload = OptText(t.add("")); }},
      {"payload absent", [](Media& m, TextPool&) { m.payload = std::nullopt; }},
      {"phash", [](Media& m, TextPool& t) { m.phash = OptText(t.add("\x01\x02\x03\x04\x05\x06\x07\x09")); }},
      {"make", [](Media& m, TextPool& t) { m.make = OptText(t.add("Nikon")); }},
      {"model", [](Media& m, TextPool& t) { m.model = OptText(t.add("D90")); }},
      {"best_date", [](Media& m, TextPool& t) { m.best_date = OptText(t.add("2020-01-02 03:04:06")); }},
      {"date_source", [](Media& m, TextPool& t) { m.date_source = OptText(t.add("name")); }},
      {"exif_dto", [](Media& m, TextPool& t) { m.exif_dto = OptText(t.add("2020-01-02 03:04:07")); }},
      {"gps lat", [](Media& m, TextPool&) { m.gps->lat = 48.2; }},
      {"gps lon", [](Media& m, TextPool&) { m.gps->lon = -11.5; }},
      {"gps alt", [](Media& m, TextPool&) { m.gps->alt = 521.0; }},
      {"gps alt absent", [](Media& m, TextPool&) { m.gps->alt.reset(); }},
      {"gps absent", [](Media& m, TextPool&) { m.gps.reset(); }},
      {"burst_id", [](Media& m, TextPool& t) { m.burst_id = OptText(t.add("burst-2")); }},
      {"live_id", [](Media& m, TextPool& t) { m.live_id = OptText(t.add("live-2")); }},
      {"takeout_album", [](Media& m, TextPool& t) { m.takeout_album = OptText(t.add("Trip 2")); }},
      {"album", [](Media& m, TextPool& t) { m.album = OptText(t.add("Other album")); }},
      {"folder_name", [](Media& m, TextPool& t) { m.folder_name = OptText(t.add("other")); }},
      {"collection", [](Media& m, TextPool& t) { m.collection = OptText(t.add("Work")); }},
      {"dev", [](Media& m, TextPool&) { m.dev = 64770; }},
      {"inode", [](Media& m, TextPool&) { m.inode = 1235; }},
      {"inode absent", [](Media& m, TextPool&) { m.inode.reset(); }},
      {"sc_title", [](Media& m, TextPool& t) { m.sc_title = OptText(t.add("IMG_0002.jpg")); }},
      {"sc_description", [](Media& m, TextPool& t) { m.sc_description = OptText(t.add("at the sea")); }},
      {"sc_geo", [](Media& m, TextPool&) { m.sc_geo->lat = 0.0; }},
      {"sc_geo lat negative zero", [](Media& m, TextPool&) { m.sc_geo->lat = -0.0; }},
      {"has_exif", [](Media& m, TextPool&) { m.has_exif = false; }},
      {"camera_exposure", [](Media& m, TextPool&) { m.camera_exposure = false; }},
      {"user_comment", [](Media& m, TextPool& t) { m.user_comment = OptText(t.add("other comment")); }},
      {"capture_id", [](Media& m, TextPool& t) { m.capture_id = OptText(t.add("cap-2")); }},
      // Texts that would run together without their lengths: the rendered
      // "rel=x;entry=y;entry=;" of one could be read as the other.
      {"rel holding the next field", [](Media& m, TextPool& t) {
         // Without lengths this renders as "rel=" + "x;entry=y" + ";entry=" + "" + ";", which is
         // "rel=x;entry=y;entry=;".
         m.rel = t.add("x;entry=y");
         m.entry = t.add("");
       }},
      {"entry holding the field before", [](Media& m, TextPool& t) {
         // Without lengths this renders as "rel=" + "x" + ";entry=" + "y;entry=" + ";", the same
         // text as the case before, so only the lengths keep the two apart.
         m.rel = t.add("x");
         m.entry = t.add("y;entry=");
       }},
  };
  // Not entered in `seen`; the comparison with `base` in the loop covers it.
  const std::string base = fingerprint_of(records(3));
  std::map<std::string, std::string> seen;  // fingerprint -> case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string changed = fingerprint_of(records(3, c.edit));
    EXPECT_NE(changed, base);
    // emplace leaves an existing entry alone. On a clash `fresh` is false and `at` points to the
    // earlier case, so the message names the case this one collides with.
    const auto [at, fresh] = seen.emplace(changed, c.name);
    EXPECT_TRUE(fresh) << "renders like \"" << at->second << "\"";
  }
}

TEST(AnalysisFingerprint, ChangesWithTheListItself) {
  auto swapped = records(3);
  // The ids now run 3, 2, 1. The records are the same and only their order differs, so the order
  // itself must be part of the fingerprint.
  std::swap(swapped.items[0], swapped.items[2]);
  auto shorter = records(3);
  shorter.items.pop_back();
  // Far past the first piece handed to the hasher: the last record must
  // still count.
  const std::size_t many = 2000;
  // In the last case the edit goes to index 1999 and turns the size 123456 into 123457, so one
  // digit in the final record of a long input has to show.
  const struct {
    const char* name;
    MediaList before, after;
  } cases[] = {
      {"two records trade places", records(3), std::move(swapped)},
      {"the last record dropped", records(3), std::move(shorter)},
      {"an empty list", records(3), MediaList{}},
      {"a change to the last of many records", records(many),
       records(many, [](Media& m, TextPool&) { m.size += 1; }, many - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(fingerprint_of(c.before), fingerprint_of(c.after));
  }
}

// Only the hasher varies here, with one list and default settings throughout. Whatever it was fed
// before the call must show in the result, and the call must not feed it further.
TEST(AnalysisFingerprint, CoversTheStoredVerdictInputsAndLeavesTheirHasherAlone) {
  const std::string digest_a(32, '\x11');
  // Differs from digest_a in its last byte only: 31 bytes of 0x11, then 0x12.
  const std::string digest_b = std::string(31, '\x11') + '\x12';
  const std::string signature_a = "sig-a";
  const std::string signature_b = "sig-b";
  // BLAKE3 hashes the pieces as one run of bytes, with no mark between them. fed({"ab", "c"})
  // therefore equals fed({"a", "bc"}), and the cases must differ in their joined bytes, not just
  // in how they are cut. With no pieces it returns a fresh hasher.
  auto fed = [](std::vector<std::string> pieces) {
    hash::Blake3 h;
    for (const auto& p : pieces) h.update(p);
    return h;
  };
  const MediaList list = records(2);
  const hash::Blake3 base = fed({digest_a, signature_a});
  const std::string fingerprint = analysis_settings_fingerprint(list, {}, base);
  const struct {
    const char* name;
    hash::Blake3 stored;
  } cases[] = {
      {"one pixel digest differs", fed({digest_b, signature_a})},
      {"one signature differs", fed({digest_a, signature_b})},
      {"a signature less", fed({digest_a})},
      {"nothing stored", fed({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(analysis_settings_fingerprint(list, {}, c.stored), fingerprint);
  }

  // The run's hasher is only read: asking twice gives the same answer, and
  // its own digest is what it was.
  hash::Blake3 run = fed({digest_a, signature_a});
  // Taken before the two calls and compared after them. Had a call added its own input to `run`,
  // the second answer and this digest would both come out different.
  const std::string before = run.hex();
  EXPECT_EQ(analysis_settings_fingerprint(list, {}, run), fingerprint);
  EXPECT_EQ(analysis_settings_fingerprint(list, {}, run), fingerprint);
  EXPECT_EQ(run.hex(), before);
}

// `changes` says whether the setting is part of the fingerprint. A setting that can alter a
// verdict belongs there; one that only alters how files are read does not, or a new reading mode
// would make equal analyses look different.
TEST(AnalysisFingerprint, FollowsTheFingerprintedSettingsOnly) {
  using Change = std::function<void(AnalysisSettings&)>;
  const struct {
    const char* name;
    Change change;
    bool changes;
  } cases[] = {
      {"hamming_max", [](AnalysisSettings& s) { s.hamming_max = 31; }, true},
      {"bucket_cap", [](AnalysisSettings& s) { s.bucket_cap = 2001; }, true},
      {"burst_secs", [](AnalysisSettings& s) { s.burst_secs = -2; }, true},
      {"resaved_tile_max", [](AnalysisSettings& s) { s.resaved_tile_max = 4.5; }, true},
      {"resaved_mean_max", [](AnalysisSettings& s) { s.resaved_mean_max = 2.5; }, true},
      {"smaller_tile_max", [](AnalysisSettings& s) { s.smaller_tile_max = 16.5; }, true},
      {"smaller_mean_max", [](AnalysisSettings& s) { s.smaller_mean_max = 3.5; }, true},
      {"decode_budget", [](AnalysisSettings& s) { s.decode_budget = 1; }, true},
      {"max_file_bytes", [](AnalysisSettings& s) { s.max_file_bytes = 2; }, true},
      {"max_rounds", [](AnalysisSettings& s) { s.max_rounds = 9; }, true},
      {"tight_hamming", [](AnalysisSettings& s) { s.tight_hamming = 15; }, true},
      {"reread_proof", [](AnalysisSettings& s) { s.reread_proof = true; }, true},
      {"stored_verdicts in another order",
       [](AnalysisSettings& s) { s.stored_verdicts = {AnalysisClass::lookalike, AnalysisClass::burst}; }, true},
      {"stored_verdicts empty", [](AnalysisSettings& s) { s.stored_verdicts.clear(); }, true},
      // Always written as fixed: which copy is read changes no verdict.
      {"read_fast_copies", [](AnalysisSettings& s) { s.read_fast_copies = false; }, false},
      {"verdict_io", [](AnalysisSettings& s) { s.verdict_io = static_cast<VerdictIo>(1); }, false},
  };
  const MediaList list = records(2);
  // Made with default settings. A case marked true must therefore move its setting off the
  // default, or it fails for want of a change.
  const std::string base = fingerprint_of(list);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that changes do not add up from one case to the next.
    AnalysisSettings s;
    c.change(s);
    // One comparison serves both directions: a true case must move the fingerprint and a false
    // case must leave it as it was.
    EXPECT_EQ(fingerprint_of(list, s) != base, c.changes);
  }
}

}  // namespace
}  // namespace pm::analysis

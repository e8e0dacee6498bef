/*
 * Ranks a class's groups by how risky their members look, and loads the members of chosen groups
 * for display. Ranking walks the member rows once, gathers an `Evidence` per group, turns it into
 * a number with reasons in `score` and sorts the result. Loading takes `GroupRow` values, reads
 * the members of each and then the other files of their assets, with one `DisplayBases` shared by
 * all paths of the call. Columns are read by position through strict readers, so the SELECT lists
 * and the readers must change together, and a failed column read fails the whole load.
 */
#include "core/review/groups.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/analysis/keeper.hpp"
#include "core/analysis/orderings.hpp"
#include "core/base/text.hpp"
#include "core/scan/location.hpp"

namespace pm::review {

// `load_review_groups` reads these columns by position, 0 to 10. The inner joins leave out a group
// without members and a member without a file row, so neither counts as evidence. There is no
// ORDER BY, so the reader may not rely on a group's rows being adjacent.
const char* const kRiskQuery =
    "SELECT m.group_id, f.decode_ok, f.ends_with_eoi, f.embedded_payload, m.tile_max, m.mean_diff, f.make, "
    "f.model, f.best_date, f.width, f.height FROM analysis_groups g JOIN analysis_members m ON m.group_id=g.id "
    "JOIN files f ON f.id=m.file_id WHERE g.job_id=?1 AND g.class=?2";

namespace {

// Whether more than one distinct value was added: all the risk rules ask.
template <typename T>
struct Distinct {
  // Only the first value is held: adding 3, 3, 5 leaves `first` at 3 and sets `many`, which never
  // goes back to false.
  std::optional<T> first;
  bool many = false;
  void add(const T& v) {
    if (!first) first = v;
    else if (!many && v != *first) many = true;
  }
};

// What one pass over a group's rows collects, in constant space however many members there are.
// `payloads` counts members with a non-empty payload text, and `undated` those without a full
// ten-character day.
struct Evidence {
  std::uint32_t members = 0;
  std::uint32_t payloads = 0;
  std::uint32_t undated = 0;
  bool damaged = false;
  // The largest value among the members; it stays 0 when no member has one.
  double tile_max = 0;
  double mean_diff = 0;
  Distinct<std::uint32_t> payload_texts;  // interned
  Distinct<std::uint32_t> cameras;        // interned
  Distinct<std::string> days;             // ten characters fit the string's own buffer
  Distinct<std::pair<std::int64_t, std::int64_t>> sizes;
};

// Small numbers for repeated texts, so that a group's evidence holds no
// copy of them.
class Interner {
 public:
  // The size is taken before the insertion, so new texts get 0, 1, 2 and so on, and a known text
  // gets its old number. Numbers can only be compared within one Interner.
  std::uint32_t id(std::string_view text) {
    auto [it, added] = ids_.try_emplace(std::string(text), static_cast<std::uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// The first ten characters of a date text, none when it has fewer.
std::optional<std::string_view> day_of(std::string_view date) {
  // Ten ASCII bytes are ten characters, so the usual date needs no decoding.
  if (date.size() >= 10 && std::all_of(date.begin(), date.begin() + 10, [](char c) { return c >= 0; }))
    return date.substr(0, 10);
  // Otherwise whole code points are stepped over, so the cut never falls inside one. A text of
  // nine characters gives none and makes its member count as undated.
  std::size_t pos = 0;
  for (int n = 0; n < 10; ++n) {
    if (pos >= date.size()) return std::nullopt;
    (void)text::next_code_point(date, pos);
  }
  return date.substr(0, pos);
}

// A missing value or NaN changes nothing, so a single unusable measurement cannot spoil the
// group's maximum.
void raise(double& largest, std::optional<double> v) {
  if (v && !std::isnan(*v) && *v > largest) largest = *v;
}

// The parts add up, and the reasons are listed in the order of the tests. Mean difference 2.5,
// largest tile 12 and two cameras give 2.5 × 4 + 12 + 100 + 60 = 182. The weights are no strict
// ranking: an undamaged group with both differences at their cap reaches 1020 + 255 + 100 = 1375,
// above a damaged group with nothing else, at 1000.
GroupRisk score(std::int64_t id, const Evidence& e) {
  GroupRisk r{id, 0, {}};
  double base = 0;
  if (e.damaged) {
    r.reasons.emplace_back("truncated");
    base = 1000;
  }
  // A payload matters only where members disagree: some have one and others none, or the texts
  // differ. When all members carry the same text, nothing is added.
  if (e.payloads > 0 && (e.payloads < e.members || e.payload_texts.many)) {
    r.reasons.emplace_back("payload");
    base += 500;
  }
  if (e.tile_max >= 8) {
    r.reasons.emplace_back("large_diff");
    base += 100;
  }
  // Both differences are capped at 255, so this part adds at most 1275 even for an infinite stored
  // value.
  r.risk = std::min(e.mean_diff, 255.0) * 4 + std::min(e.tile_max, 255.0) + base;
  if (e.cameras.many) {
    r.reasons.emplace_back("mixed_cameras");
    r.risk += 60;
  }
  // A mix of dated and undated members counts like two different days; a group with no dated
  // member at all does not.
  if (e.days.many || (e.days.first && e.undated > 0)) {
    r.reasons.emplace_back("different_dates");
    r.risk += 40;
  }
  if (e.sizes.many) {
    r.reasons.emplace_back("different_sizes");
    r.risk += 5;
  }
  return r;
}

// A base folder per source root, looked at once per call.
class DisplayBases {
 public:
  // The transparent comparator looks up the view without building a string. The returned reference
  // stays valid while further roots are added, since map nodes do not move.
  const std::filesystem::path& base(std::string_view root) {
    auto it = bases_.find(root);
    if (it == bases_.end()) it = bases_.emplace(std::string(root), display_base(root)).first;
    return it->second;
  }
  // An entry inside an archive follows the archive's path after an exclamation mark, as in
  // "x.zip!d/1.jpg".
  std::string path(std::string_view root, std::string_view rel_path, std::string_view zip_entry) {
    std::string out = files::join_source_path(base(root), rel_path).native();
    if (!zip_entry.empty()) {
      out += '!';
      out += zip_entry;
    }
    return out;
  }

  // A source that is itself a file gets its parent as base, so "/a/b/x.zip" gives "/a/b" and the
  // relative path is not hung below a file. When stat fails, for instance because the source is
  // not there, the root is used as it stands.
  static std::filesystem::path display_base(std::string_view root) {
    std::filesystem::path p{std::string(root)};
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p.has_parent_path() ? p.parent_path() : std::filesystem::path();
    return p;
  }

 private:
  std::map<std::string, std::filesystem::path, std::less<>> bases_;
};

std::string_view last_component(std::string_view s) {
  const auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// The payload text is a comma-separated list whose items may carry a detail after a colon:
// "a:12,,b" gives the flags "a" and "b". Flags come in a fixed order: truncated, the payload
// items, gps, edited.
std::vector<std::string> member_flags(std::optional<std::int64_t> decode_ok, std::optional<std::int64_t> ends_with_eoi,
                                      std::optional<std::string_view> payload, bool gps, std::string_view rel_path,
                                      std::string_view zip_entry) {
  std::vector<std::string> flags;
  // The same test marks a group damaged in `load_review_groups`, so the two must change together.
  // An unknown (NULL) value does not count as damage.
  if ((decode_ok && *decode_ok == 0) || (ends_with_eoi && *ends_with_eoi == 0)) flags.emplace_back("truncated");
  if (payload) {
    std::size_t pos = 0;
    while (pos <= payload->size()) {
      auto end = payload->find(',', pos);
      if (end == std::string_view::npos) end = payload->size();
      const std::string_view item = payload->substr(pos, end - pos);
      if (!item.empty()) flags.emplace_back(item.substr(0, item.find(':')));
      // Steps past the comma; after the last item this is size + 1, which ends the loop.
      pos = end + 1;
    }
  }
  if (gps) flags.emplace_back("gps");
  // The name tested is that of the photo itself: the archive entry's when there is one, otherwise
  // the file's.
  if (analysis::unedited_name(last_component(zip_entry.empty() ? rel_path : zip_entry))) flags.emplace_back("edited");
  return flags;
}

// Copies the text, because SQLite's column text does not outlast the row it was read from.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// None equals only none: a NULL and an empty text are different here.
bool same(std::optional<std::string_view> v, const std::optional<std::string>& held) {
  return v ? held && *held == *v : !held;
}

// Takes a failed read's text; true when `r` failed.
template <typename T>
bool failed(const Result<T>& r, std::string& error) {
  // Leaves `error` alone on success, so a chain joined by || stops with the text of the first
  // failure.
  if (r) return false;
  error = r.error();
  return true;
}

// Columns are numbered as in the member SELECT of `load_group_members`. The caller fills in
// `keeper_reason` and `asset_files`, which this row does not hold.
Result<ReviewMember> read_member(const db::Statement& r, DisplayBases& bases) {
  ReviewMember m;
  std::string error;
  auto file_id = r.strict_int64(0);
  auto asset_id = r.strict_opt_int64(1);
  auto asset_kind = r.strict_opt_text_view(2);
  auto root = r.strict_text_view(3);
  auto rel = r.strict_text_view(4);
  auto entry = r.strict_text_view(5);
  auto source_kind = r.strict_text_view(6);
  auto size = r.strict_int64(7);
  auto width = r.strict_opt_uint32(8);
  auto height = r.strict_opt_uint32(9);
  auto date = r.strict_opt_text_view(10);
  auto date_source = r.strict_opt_text_view(11);
  auto decode_ok = r.strict_opt_int64(12);
  auto eoi = r.strict_opt_int64(13);
  auto payload = r.strict_opt_text_view(14);
  auto keeper = r.strict_int64(16);
  auto verdict = r.strict_opt_text_view(17);
  auto tile = r.strict_opt_real(18);
  auto mean = r.strict_opt_real(19);
  auto detail = r.strict_opt_text_view(20);
  auto outcome = r.strict_opt_text_view(21);
  // Everything is checked before any result is opened below, so no member is built from a partly
  // readable row.
  if (failed(file_id, error) || failed(asset_id, error) || failed(asset_kind, error) || failed(root, error) ||
      failed(rel, error) || failed(entry, error) || failed(source_kind, error) || failed(size, error) ||
      failed(width, error) || failed(height, error) || failed(date, error) || failed(date_source, error) ||
      failed(decode_ok, error) || failed(eoi, error) || failed(payload, error) || failed(keeper, error) ||
      failed(verdict, error) || failed(tile, error) || failed(mean, error) || failed(detail, error) ||
      failed(outcome, error))
    return fail(std::move(error));
  m.file_id = *file_id;
  m.asset_id = *asset_id;
  m.asset_kind = owned(*asset_kind);
  m.path = bases.path(*root, *rel, *entry);
  m.source_kind = std::string(*source_kind);
  m.size = *size;
  m.width = *width;
  m.height = *height;
  m.date = owned(*date);
  m.date_source = owned(*date_source);
  // Column 15, the latitude, is only asked whether it is NULL; its value is never read.
  m.flags = member_flags(*decode_ok, *eoi, *payload, !r.is_null(15), *rel, *entry);
  m.is_keeper = *keeper != 0;
  // A verdict word that is not a known class reads as none and does not fail the member.
  m.verdict = *verdict ? parse_analysis_class(**verdict) : std::nullopt;
  m.tile_max = *tile;
  m.mean_diff = *mean;
  m.detail = owned(*detail);
  m.outcome = owned(*outcome);
  return m;
}

}  // namespace

Result<std::vector<GroupRisk>> load_review_groups(db::JobDatabase& db, std::int64_t job_id, AnalysisClass cls) {
  auto st = db.prepare(kRiskQuery);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, analysis_class_word(cls));

  // Rows come grouped by group in practice (the index walk), so the last
  // group is tried before the lookup.
  std::vector<std::pair<std::int64_t, Evidence>> groups;
  // Group id to position in `groups`. Positions stay right when the vector grows, which pointers
  // would not.
  std::unordered_map<std::int64_t, std::size_t> index;
  // One for each kind of text; both serve the whole walk, so a text repeated across groups is
  // stored once.
  Interner payloads, cameras;
  // Neighbouring rows mostly share a camera: its label is made once.
  std::optional<std::string> last_make, last_model;
  // Starting with no make, model or camera is already consistent: a first row with both columns
  // NULL matches them, and `camera_label` would give none for it too.
  std::optional<std::uint32_t> last_camera;
  std::string error;
  auto walked = st->for_each_row([&](db::Statement& r) -> Result<void> {
    auto group = r.strict_int64(0);
    auto decode_ok = r.strict_opt_int64(1);
    auto eoi = r.strict_opt_int64(2);
    auto payload = r.strict_opt_text_view(3);
    auto tile = r.strict_opt_real(4);
    auto mean = r.strict_opt_real(5);
    auto make = r.strict_opt_text_view(6);
    auto model = r.strict_opt_text_view(7);
    auto date = r.strict_opt_text_view(8);
    auto width = r.strict_opt_int64(9);
    auto height = r.strict_opt_int64(10);
    if (failed(group, error) || failed(decode_ok, error) || failed(eoi, error) || failed(payload, error) ||
        failed(tile, error) || failed(mean, error) || failed(make, error) || failed(model, error) ||
        failed(date, error) || failed(width, error) || failed(height, error))
      return fail(std::move(error));

    // Valid for this row only, as adding a later group may move the vector's elements.
    Evidence* e = nullptr;
    if (!groups.empty() && groups.back().first == *group) {
      e = &groups.back().second;
    } else {
      auto [it, added] = index.try_emplace(*group, groups.size());
      if (added) groups.emplace_back(*group, Evidence{});
      e = &groups[it->second].second;
    }
    ++e->members;
    if ((*decode_ok && **decode_ok == 0) || (*eoi && **eoi == 0)) e->damaged = true;
    // An empty payload text counts as no payload.
    if (*payload && !(*payload)->empty()) {
      ++e->payloads;
      e->payload_texts.add(payloads.id(**payload));
    }
    raise(e->tile_max, *tile);
    raise(e->mean_diff, *mean);
    // Once two cameras are known, the label work is skipped. The remembered make, model and number
    // then stay as they were, still belonging together for the next group.
    if (!e->cameras.many) {
      if (!same(*make, last_make) || !same(*model, last_model)) {
        last_make = owned(*make);
        last_model = owned(*model);
        const auto label = camera_label(*make, *model);
        last_camera = label ? std::optional(cameras.id(*label)) : std::nullopt;
      }
      // A member without a camera label adds nothing, so one known camera beside unknown ones is
      // not a mix.
      if (last_camera) e->cameras.add(*last_camera);
    }
    const auto day = *date ? day_of(**date) : std::nullopt;
    if (!day) ++e->undated;
    else if (!e->days.many) e->days.add(std::string(*day));
    // A member missing either dimension gives no evidence about size.
    if (*width && *height) e->sizes.add({**width, **height});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));

  std::vector<GroupRisk> out;
  out.reserve(groups.size());
  for (const auto& [id, e] : groups) out.push_back(score(id, e));
  // The order is decided by risk and group id alone; the reasons play no part.
  analysis::stable_sort_by(out, [](const GroupRisk& a, const GroupRisk& b) {
    return analysis::review_risk_order({a.risk, a.group_id}, {b.risk, b.group_id});
  });
  return out;
}

// The caller's SELECT must give, in this order: id, keeper, keeper reason, automatic flag, file
// count, byte count, class word. Only the keeper and its reason may be NULL. The class stays text
// here and is parsed in `load_group_members`.
Result<GroupRow> read_group_row(const db::Statement& row) {
  auto id = row.strict_int64(0);
  if (!id) return fail(std::move(id.error()));
  auto keeper = row.strict_opt_int64(1);
  if (!keeper) return fail(std::move(keeper.error()));
  auto reason = row.strict_opt_text_view(2);
  if (!reason) return fail(std::move(reason.error()));
  auto automatic = row.strict_int64(3);
  if (!automatic) return fail(std::move(automatic.error()));
  auto files = row.strict_int64(4);
  if (!files) return fail(std::move(files.error()));
  auto bytes = row.strict_int64(5);
  if (!bytes) return fail(std::move(bytes.error()));
  auto cls = row.strict_text(6);
  if (!cls) return fail(std::move(cls.error()));
  return GroupRow{*id, *keeper, owned(*reason), *automatic != 0, *files, *bytes, std::move(*cls)};
}

// Keeps the order of `rows` but may return fewer groups, so results must be matched by id and not
// by position. Both statements are prepared once and reset for each use: one run per group, and
// one more per member that has an asset.
Result<std::vector<ReviewGroup>> load_group_members(db::JobDatabase& db, const std::vector<GroupRow>& rows) {
  // The left joins keep members without an asset or ledger row, with those columns NULL; a member
  // whose file or source row is gone is dropped. The keeper comes first, the others in the order
  // they were stored.
  auto members = db.prepare(
      "SELECT m.file_id, m.asset_id, a.kind, s.path, f.rel_path, f.zip_entry, s.kind, f.size, f.width, f.height, "
      "f.best_date, f.date_source, f.decode_ok, f.ends_with_eoi, f.embedded_payload, f.gps_lat, m.is_keeper, "
      "m.verdict, m.tile_max, m.mean_diff, m.detail, l.outcome FROM analysis_members m "
      "JOIN files f ON f.id=m.file_id JOIN sources s ON s.id=f.source_id "
      "LEFT JOIN assets a ON a.id=m.asset_id LEFT JOIN ledger l ON l.file_id=f.id "
      "WHERE m.group_id=?1 ORDER BY m.is_keeper DESC, m.rowid");
  if (!members) return fail(std::move(members.error()));
  // The member's own file is left out, so the list holds only its companions.
  auto asset_files = db.prepare(
      "SELECT s.path, f.rel_path, f.zip_entry FROM files f JOIN sources s ON s.id=f.source_id "
      "WHERE f.asset_id=?1 AND f.id<>?2 ORDER BY f.rel_path, f.zip_entry");
  if (!asset_files) return fail(std::move(asset_files.error()));

  // Shared by all groups of the call, so each source root is looked up on disk once; the next call
  // looks again.
  DisplayBases bases;
  std::vector<ReviewGroup> out;
  out.reserve(rows.size());
  for (const GroupRow& row : rows) {
    const auto cls = parse_analysis_class(row.cls);
    // A class word this code does not know skips the group without an error.
    if (!cls) continue;
    ReviewGroup group{row, *cls, {}};
    members->reset();
    members->bind(1, row.id);
    auto walked = members->for_each_row([&](db::Statement& r) -> Result<void> {
      auto m = read_member(r, bases);
      if (!m) return fail(fmt::format("the members of group {}: {}", row.id, m.error()));
      // The reason is stored with the group, so it is passed on to the keeper alone.
      if (m->is_keeper) m->keeper_reason = row.keeper_reason;
      group.members.push_back(std::move(*m));
      return {};
    });
    if (!walked) return fail(std::move(walked.error()));
    // Runs after the member walk has ended, when the vector no longer grows and references to its
    // elements hold.
    for (ReviewMember& m : group.members) {
      if (!m.asset_id) continue;
      asset_files->reset();
      asset_files->bind(1, *m.asset_id).bind(2, m.file_id);
      auto listed = asset_files->for_each_row([&](db::Statement& r) -> Result<void> {
        auto root = r.strict_text_view(0);
        if (!root) return fail(std::move(root.error()));
        auto rel = r.strict_text_view(1);
        if (!rel) return fail(std::move(rel.error()));
        auto entry = r.strict_text_view(2);
        if (!entry) return fail(std::move(entry.error()));
        m.asset_files.push_back(bases.path(*root, *rel, *entry));
        return {};
      });
      if (!listed) return fail(fmt::format("the asset files of file {}: {}", m.file_id, listed.error()));
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Joins make and model without saying the make twice: "Acme" and "ACME 7" give "ACME 7", while
// "Acme" and "7" give "Acme 7". Blank texts count as missing; one missing part leaves the other
// alone, and two give none.
std::optional<std::string> camera_label(std::optional<std::string_view> make, std::optional<std::string_view> model) {
  const std::string_view mk = make ? text::trim_white_space(*make) : std::string_view();
  const std::string_view md = model ? text::trim_white_space(*model) : std::string_view();
  if (mk.empty() && md.empty()) return std::nullopt;
  if (mk.empty()) return std::string(md);
  if (md.empty()) return std::string(mk);
  const auto ascii = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0; }); };
  bool repeats = false;
  // Plain ASCII is compared in place without making lowered copies. Anything else goes through the
  // full lower-casing on both sides, since lowering may change a text's length in bytes.
  if (ascii(mk) && ascii(md)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // A plain prefix test with no word boundary: make "Ab" is taken as repeated in model "Abc 1".
    repeats = md.size() >= mk.size() &&
              std::equal(mk.begin(), mk.end(), md.begin(), [&](char a, char b) { return lower(a) == lower(b); });
  } else {
    repeats = text::to_lower(md).starts_with(text::to_lower(mk));
  }
  if (repeats) return std::string(md);
  return fmt::format("{} {}", mk, md);
}

// Gives the same text as the paths in `load_group_members`, but looks the source up on disk on
// every call, as its bases live only this long.
std::string member_display_path(const std::filesystem::path& source_path, std::string_view rel_path,
                                std::string_view zip_entry) {
  DisplayBases bases;
  return bases.path(source_path.native(), rel_path, zip_entry);
}

}  // namespace pm::review

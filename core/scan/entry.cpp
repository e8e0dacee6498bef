/*
 * Takes one listed entry at a time and either settles it with a verdict or hands it on to be read.
 * scan_entry is the way in: it checks for a stop, skips what a previous row still covers, builds
 * the record and branches on the entry's class. Archives go to scan_archive, which repeats those
 * steps for each member. A true result from either means the caller should stop, not that the
 * entry failed; failures become records. Counters, budgets and previous rows are shared through
 * ScanContext, while GroupContext carries the group's own folder cache and outputs.
 */
#include "core/scan/entry.hpp"

#include <fmt/format.h>

#include "core/dates/names.hpp"
#include "core/scan/light_key.hpp"
#include "core/sources/names.hpp"
#include "core/sources/open.hpp"
#include "core/takeout/names.hpp"
#include "core/archive/zip.hpp"

namespace pm::scan {
namespace {

// Used only to give a cloud placeholder its kind. The comparison is exact, so the extension has to
// arrive in lower case.
constexpr std::string_view kVideoExts[] = {"qt",  "dv",  "mp4", "mov", "m4v",  "avi",  "mts",  "3gp", "3g2", "mpg",
                                           "wmv", "vob", "mkv", "flv", "mod", "tod", "m2ts", "mpeg", "webm"};

bool is_video_ext(std::string_view ext) {
  for (auto v : kVideoExts)
    if (v == ext) return true;
  return false;
}

// The limit counts submitted records, not files met, so unchanged files don't use it up, and a
// limit of 0 stops before the first entry. Reaching it also cancels ctx.stop, so the rest of the
// scan can see it.
bool must_stop(GroupContext& g) {
  auto& ctx = g.scan;
  const bool limit = ctx.options.file_limit && ctx.counters.submitted.load() >= *ctx.options.file_limit;
  if (ctx.token.cancelled() || limit) {
    ctx.stop.cancel();
    return true;
  }
  return false;
}

// Relaxed order is enough: these are plain running sums, and no other data is published through
// them.
void seen(ScanContext& ctx, std::uint64_t size) {
  ctx.token.files_seen.fetch_add(1, std::memory_order_relaxed);
  ctx.token.bytes_seen.fetch_add(size, std::memory_order_relaxed);
}

// The end of the path for a file whose content is not read. It raises the submitted count that
// must_stop compares with the limit.
void send_verdict(GroupContext& g, ScannedFile record, FileKind kind, Outcome outcome, std::string reason) {
  record.kind = kind;
  record.verdict = Verdict{outcome, std::move(reason)};
  g.scan.counters.submitted.fetch_add(1, std::memory_order_relaxed);
  g.records.add(std::move(record));
}

FileKind media_kind(sources::MediaKind k) { return k == sources::MediaKind::video ? FileKind::video : FileKind::photo; }

bool scan_archive(GroupContext& g, const Source& source, const sources::WalkEntry& entry,
                  const std::vector<ZipMember>* members) {
  auto& ctx = g.scan;
  // With the members already listed, an archive whose members all match previous rows is settled
  // without opening it. One changed member sends the whole archive through the loop below, which
  // skips the unchanged ones singly.
  if (members) {
    bool all_same = true;
    for (const auto& m : *members)
      if (!find_previous_row(ctx, source.id, entry.rel_path, m.name, m.size, entry.mtime)) {
        all_same = false;
        break;
      }
    if (all_same) {
      // The loop that normally counts the members is not reached, so they are counted here.
      for (const auto& m : *members) seen(ctx, m.size);
      return false;
    }
  }
  auto fd = srcio::open_with_retry(entry.path);
  Result<zip::Archive> archive = fail("");
  // release() gives the descriptor up, so from here on the archive owns it and not fd.
  if (fd) archive = zip::Archive::open_owned(fd->release());
  if (!fd || !archive) {
    // A zip that cannot be opened counts as one file with no bytes. Its verdict is sent only when
    // no previous row has the same size and time, and the scan then goes on with the next entry.
    ctx.token.files_seen.fetch_add(1, std::memory_order_relaxed);
    if (!find_previous_row(ctx, source.id, entry.rel_path, "", entry.size, entry.mtime)) {
      auto record = detect_takeout_folder(source.id, entry.rel_path, "", entry.size, entry.mtime, "zip");
      send_verdict(g, std::move(record), FileKind::other, Outcome::unreadable,
                   fmt::format("zip unreadable: {}", fd ? archive.error() : fd.error().text));
    }
    return false;
  }
  const auto& reads = g.reads;
  // A second handle on the zip, opened once when the first stored member
  // wants a light key: sampling reads it with positioned reads, so the
  // archive's own handle is left to the member streams.
  std::optional<srcio::SourceFile> key_file;
  // Kept apart from key_file so that a failed open is not tried again for each member.
  bool key_file_tried = false;
  auto key_fd = [&](const zip::Member& m, FileKind kind, std::string_view ext) {
    // Method 0 means stored without compression; only then do the member's bytes lie in the zip as
    // they are and can be sampled by position. -1 tells the reader there is no handle for that.
    if (m.method != 0 || !read::wants_light_key(reads, m.size, kind, ext)) return -1;
    if (!key_file_tried) {
      key_file_tried = true;
      if (auto f = srcio::open_with_retry(entry.path)) key_file.emplace(std::move(*f));
    }
    return key_file ? key_file->fd() : -1;
  };
  const auto list = archive->members();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Checked before each member, so a large archive does not hold up a cancel.
    if (must_stop(g)) return true;
    const auto& m = list[i];
    if (m.is_folder()) continue;
    // A member is compared by its own size but by the zip's modification time, so a new time on
    // the zip makes its members count as changed.
    if (find_previous_row(ctx, source.id, entry.rel_path, m.name, m.size, entry.mtime)) {
      seen(ctx, m.size);
      continue;
    }
    if (!m.fault.empty()) {
      // The index stands in for the name, such as "#7" for the eighth member, and stays unique
      // within the zip.
      auto record = detect_takeout_folder(source.id, entry.rel_path, fmt::format("#{}", i), 0, entry.mtime, "");
      send_verdict(g, std::move(record), FileKind::other, Outcome::unreadable,
                   fmt::format("zip entry unreadable: {}", m.fault));
      continue;
    }
    seen(ctx, m.size);
    // Only the last path part is classified, so a dot in a folder name is not taken for an
    // extension: "Trip.2019/readme" gives "readme".
    const auto slash = m.name.find_last_of('/');
    const std::string_view file_name =
        slash == std::string::npos ? std::string_view(m.name) : std::string_view(m.name).substr(slash + 1);
    // Built before the classification, which needs to know whether the member lies in a Google
    // Photos folder.
    auto record = detect_takeout_folder(source.id, entry.rel_path, m.name, m.size, entry.mtime,
                                        sources::name_extension(file_name));
    const auto cls = sources::classify_name(file_name, record.takeout_album.has_value());
    bool stop = false;
    switch (cls.tag) {
      case sources::EntryTag::media: {
        const FileKind kind = media_kind(cls.media);
        // Fetched in its own statement because it reads record.ext: inside the call below, the
        // record might already have been moved from.
        const int fd = key_fd(m, kind, record.ext);
        stop = read::read_zip_member(reads, std::move(record), kind, *archive, m, fd, g.items, g.records.sender());
        break;
      }
      case sources::EntryTag::sidecar:
        stop = read::read_zip_member(reads, std::move(record), FileKind::sidecar, *archive, m, -1, g.items,
                                     g.records.sender());
        break;
      case sources::EntryTag::archive:
        send_verdict(g, std::move(record), FileKind::other, Outcome::skipped_non_media,
                     "nested archive (not opened)");
        break;
      default:
        send_verdict(g, std::move(record), FileKind::other, Outcome::skipped_non_media, cls.text);
        break;
    }
    if (stop) return true;
  }
  return false;
}

}  // namespace

// A read budget of 0 is raised to 1.
ScanContext::ScanContext(ScanToken& token, const ScanOptions& options)
    : token(token),
      options(options),
      read_budget(std::max<std::uint64_t>(options.read_budget, 1)),
      decode_budget(shared_decode_budget()) {}

// The result points into ctx, so ctx must outlive it and stay in place. size_counts and
// cached_read are copied as they are now; set them on ctx first.
read::ReadContext read_context(ScanContext& ctx) {
  read::ReadContext r;
  r.light_key_min = ctx.options.light_key_min;
  r.size_counts = ctx.size_counts;
  r.read_budget = &ctx.read_budget;
  r.counters = &ctx.counters;
  r.token = &ctx.token;
  r.cached_read = ctx.cached_read;
  return r;
}

// Empty and "." parts are dropped, while ".." is kept: "/photos/" and "./a//b.jpg" give
// "/photos/a/b.jpg". An empty rel_path returns the root unchanged.
std::string join_source_path(std::string_view root, std::string_view rel_path) {
  std::string out(root);
  std::size_t i = 0;
  while (i <= rel_path.size()) {
    auto j = rel_path.find('/', i);
    if (j == std::string_view::npos) j = rel_path.size();
    const auto part = rel_path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

ScannedFile detect_takeout_folder(std::int64_t source_id, std::string rel_path, std::string zip_entry,
                                  std::uint64_t size, std::int64_t mtime, std::string ext) {
  ScannedFile f;
  f.source_id = source_id;
  f.rel_path = std::move(rel_path);
  f.zip_entry = std::move(zip_entry);
  f.size = size;
  f.mtime = mtime;
  f.ext = std::move(ext);
  // A view into the record's own strings, so it must be taken after both were moved in. For a zip
  // member the folders inside the zip count, not those around it.
  const std::string_view context = f.zip_entry.empty() ? f.rel_path : f.zip_entry;
  auto hints = dates::parse_folder_name(context);
  f.folder_name = std::move(hints.event_name);
  f.collection = std::move(hints.collection);
  if (auto place = sources::is_google_photos_folder(context)) {
    // takeout_album is set for any file in a Google Photos folder, even with an empty album name,
    // and scan_archive relies on that. album is set only for a named folder that is not a year
    // folder.
    f.takeout_album = place->album;
    if (!place->album.empty() && !takeout::is_takeout_year_folder(place->album)) f.album = place->album;
  }
  return f;
}

// Remembers what the last folder's name gave, so a run of files from one folder parses it once.
// Only the latest folder is kept; entries that alternate between folders still get right records,
// just without the saving.
ScannedFile FolderContexts::new_record(std::int64_t source_id, std::string rel_path, std::uint64_t size,
                                       std::int64_t mtime, std::string ext) {
  const auto cut = rel_path.rfind('/');
  // A path without a folder, one ending in a slash, or a file name holding a backslash is parsed
  // in full and leaves the cache alone.
  if (cut == std::string::npos || cut + 1 == rel_path.size() ||
      rel_path.find('\\', cut + 1) != std::string::npos)
    return detect_takeout_folder(source_id, std::move(rel_path), "", size, mtime, std::move(ext));
  const std::string_view folder = std::string_view(rel_path).substr(0, cut + 1);
  if (folder_.empty() || folder != folder_) {
    ScannedFile first = detect_takeout_folder(source_id, std::move(rel_path), "", size, mtime, std::move(ext));
    // Taken again from the new record, because rel_path was moved and the view in folder no longer
    // holds.
    folder_.assign(std::string_view(first.rel_path).substr(0, cut + 1));
    folder_name_ = first.folder_name;
    collection_ = first.collection;
    takeout_album_ = first.takeout_album;
    album_ = first.album;
    return first;
  }
  // These must be the same fields that detect_takeout_folder derives from the path; another one
  // added there needs a cached copy here too.
  ScannedFile f;
  f.source_id = source_id;
  f.rel_path = std::move(rel_path);
  f.size = size;
  f.mtime = mtime;
  f.ext = std::move(ext);
  f.folder_name = folder_name_;
  f.collection = collection_;
  f.takeout_album = takeout_album_;
  f.album = album_;
  return f;
}

// True means the stored row still stands and the file needs no work; without previous rows
// everything is new.
bool find_previous_row(const ScanContext& ctx, std::int64_t source_id, const std::string& rel_path,
                       const std::string& zip_entry, std::uint64_t size, std::int64_t mtime) {
  if (!ctx.previous) return false;
  const auto* row = lookup_previous_row(*ctx.previous, source_id, rel_path, zip_entry);
  if (!row || static_cast<std::uint64_t>(row->size) != size || row->mtime != mtime) return false;
  if (!row->light_only) return true;
  if (!ctx.size_counts) return true;
  // A row with only a light key is enough while its size is unique. Once two files share the size,
  // the answer is false and the file is read again.
  auto it = ctx.size_counts->find(size);
  return it == ctx.size_counts->end() || it->second < 2;
}

bool scan_entry(GroupContext& g, const Source& source, const sources::WalkEntry& entry,
                const std::vector<ZipMember>* members) {
  auto& ctx = g.scan;
  if (must_stop(g)) return true;
  using sources::EntryTag;
  // Offered before the check for unchanged files, so a rescan with nothing new still has files to
  // probe.
  const auto tag = entry.cls.tag;
  if (tag != EntryTag::placeholder && tag != EntryTag::package && tag != EntryTag::failed)
    g.probe_candidates.offer(entry.path, entry.size);
  // Leaves before seen(), because scan_archive counts the members instead of the zip.
  if (tag == EntryTag::archive) return scan_archive(g, source, entry, members);

  seen(ctx, entry.size);
  if (find_previous_row(ctx, source.id, entry.rel_path, "", entry.size, entry.mtime)) return false;
  auto record = g.folders.new_record(source.id, entry.rel_path, entry.size, entry.mtime, entry.ext);
  if (entry.identity) {
    record.dev = static_cast<std::int64_t>(entry.identity->dev);
    record.inode = static_cast<std::int64_t>(entry.identity->inode);
  }
  switch (tag) {
    case EntryTag::skip:
      send_verdict(g, std::move(record), FileKind::other, Outcome::skipped_non_media, entry.cls.text);
      return false;
    case EntryTag::failed:
      send_verdict(g, std::move(record), FileKind::other, Outcome::unreadable, entry.cls.text);
      return false;
    case EntryTag::package:
      record.is_package = true;
      send_verdict(g, std::move(record), FileKind::other, Outcome::skipped, "library package (not opened)");
      return false;
    // The content is not opened, so the kind comes from the extension alone, and anything not
    // listed as video counts as a photo.
    case EntryTag::placeholder:
      record.is_placeholder = true;
      send_verdict(g, std::move(record), is_video_ext(entry.ext) ? FileKind::video : FileKind::photo,
                   Outcome::skipped, "cloud placeholder");
      return false;
    case EntryTag::media:
      return read::read_plain_file(g.reads, std::move(record), media_kind(entry.cls.media), entry.path, g.items);
    case EntryTag::sidecar:
      return read::read_plain_file(g.reads, std::move(record), FileKind::sidecar, entry.path, g.items);
    case EntryTag::archive:
      break;
  }
  return false;
}

}  // namespace pm::scan

#include "core/sources/walk.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/sources/open.hpp"
#include "core/base/text.hpp"

namespace pm::sources {
namespace {

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using Listing = Result<std::vector<ListedEntry>>;

bool mount_root(const struct statx& st) {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

std::uint64_t dev_of(const struct statx& st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }

// Opens the folder `rel` below the root without following any link and
// without leaving the root's mount, so a link or mount swapped in after the
// listing cannot send the walk elsewhere.
Result<Fd> open_below(int root_fd, const std::string& rel) {
  if (rel.empty()) {
    const int fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(srcio::os_error_text(errno));
    return Fd(fd);
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno != ENOSYS) return fail(srcio::os_error_text(errno));
  // Older kernels: one component at a time, each without following links,
  // and refuse a folder on another device.
  struct stat root_st {};
  if (::fstat(root_fd, &root_st) != 0) return fail(srcio::os_error_text(errno));
  Fd cur(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fail(srcio::os_error_text(errno));
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(srcio::os_error_text(errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(srcio::os_error_text(errno));
    if (st.st_dev != root_st.st_dev) return fail(srcio::os_error_text(EXDEV));
    cur = std::move(next);
    start = end + 1;
  }
  return cur;
}

// The folder's entries in byte order of their names, sorted by whichever
// thread lists it (a listing worker, off the walk's own thread).
Listing list_below(int root_fd, const std::string& rel) {
  auto dir = open_below(root_fd, rel);
  if (!dir) return fail(std::move(dir.error()));
  Listing listing = list_folder(dir->get());
  if (listing)
    std::sort(listing->begin(), listing->end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return listing;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string join_rel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel);
  out.push_back('/');
  out.append(name);
  return out;
}

bool is_package_ext(std::string_view ext) {
  static constexpr std::array<std::string_view, 5> kPackages{"lrlibrary", "aplibrary", "photolibrary",
                                                             "photoslibrary", "migratedphotolibrary"};
  return std::find(kPackages.begin(), kPackages.end(), ext) != kPackages.end();
}

struct Folder {
  std::string rel;
  std::string path;
};

// One folder listed and classified: the entries to hand on, in order, the
// subfolders to walk after them, and what the caller prepared of them.
struct Handled {
  std::vector<WalkEntry> entries;  // empty once prepared: the work holds them
  std::vector<Folder> subfolders;
  std::unique_ptr<FolderWork> work;
};

// The own folders' identities; those whose path names no folder now are
// left out (nothing of theirs can be met).
std::vector<FileIdentity> own_identities(const OwnFolders& own) {
  std::vector<FileIdentity> out;
  for (const std::string& path : own.paths) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &st) != 0) continue;
    if ((st.stx_mode & S_IFMT) == S_IFDIR) out.push_back({dev_of(st), st.stx_ino});
  }
  return out;
}

// What every listing thread needs to handle a folder.
struct HandleContext {
  int root_fd = -1;
  const PlaceholderTest& placeholder;
  const FolderPrepare* prepare = nullptr;  // null: entries go to a step one by one
  std::vector<FileIdentity> own;           // read by every listing thread, never changed
  bool is_own(const FileIdentity& id) const { return std::find(own.begin(), own.end(), id) != own.end(); }
};

// Fills `entry` and answers true when it is to be handed on; a folder to
// descend into is remembered instead.
bool handle_entry(const HandleContext& c, const Folder& folder, const ListedEntry& listed, bool in_takeout,
                  WalkEntry& entry, std::vector<Folder>& subfolders) {
  std::string lossy;
  if (!text::is_valid_utf8(listed.name)) lossy = text::lossy_utf8(listed.name);
  const std::string_view name_text = lossy.empty() ? std::string_view(listed.name) : std::string_view(lossy);
  entry.identity = listed.identity;
  entry.path = join_path(folder.path, listed.name);
  entry.rel_path = join_rel(folder.rel, listed.name);
  entry.ext = name_extension(name_text);
  entry.mtime = listed.mtime;
  if (listed.is_link) {
    entry.cls = EntryClass::skip(std::string(kLinkReason));
    return true;
  }
  if (listed.is_dir) {
    if (c.is_own(listed.identity)) {
      entry.cls = EntryClass::skip(std::string(kOwnFolderReason));
      return true;
    }
    if (is_system_folder_name(lower_name(name_text))) {
      entry.cls = EntryClass::skip(std::string(kSystemFolderReason));
      return true;
    }
    if (is_package_ext(entry.ext)) {
      entry.cls = EntryClass::of(EntryTag::package);
      return true;
    }
    subfolders.push_back({std::move(entry.rel_path), std::move(entry.path)});
    return false;
  }
  entry.size = listed.size;
  if (!listed.is_regular) {
    // A FIFO, socket or device named like a photo would block or harm a
    // reader: reported, never opened.
    entry.cls = EntryClass::skip(std::string(kNotRegularReason));
    entry.size = 0;
    return true;
  }
  const std::string_view n = name_text;
  if (n.size() > 8 && n.front() == '.' && n.ends_with(".icloud")) {
    entry.cls = EntryClass::of(EntryTag::placeholder);
    entry.ext = name_extension(n.substr(1, n.size() - 1 - 7));
    return true;
  }
  if (c.placeholder && c.placeholder(entry.path, listed)) {
    entry.cls = EntryClass::of(EntryTag::placeholder);
    return true;
  }
  entry.cls = classify_name(name_text, in_takeout);
  return true;
}

// Classifies a folder's listing on the thread that listed it, and prepares
// it there when the caller walks by folders.
Handled handle_folder(const HandleContext& c, const Folder& folder, Listing listing) {
  Handled out;
  if (!listing) {
    WalkEntry entry;
    entry.rel_path = folder.rel;
    entry.path = folder.path;
    entry.cls = EntryClass::failed("cannot list folder: " + listing.error());
    out.entries.push_back(std::move(entry));
  } else {
    // Takeout context depends only on the folder: a pair found in it makes
    // every file inside a Google Photos file.
    const bool in_takeout = is_google_photos_folder(join_rel(folder.rel, "_")).has_value();
    out.entries.reserve(listing->size());
    for (const ListedEntry& listed : *listing) {
      WalkEntry entry;
      if (handle_entry(c, folder, listed, in_takeout, entry, out.subfolders)) out.entries.push_back(std::move(entry));
    }
  }
  if (c.prepare) {
    out.work = (*c.prepare)(out.entries);
    // Freed here, on the thread that allocated them.
    out.entries = {};
  }
  return out;
}

// State shared by the driver and the listing workers, all under `mu`.
// Workers sleep on `work_cv` until a folder is pending and the prefetch
// window has room; the driver sleeps on `done_cv` only while a worker is
// listing the very folder it needs. Waking just the side that can move
// keeps a tree of small folders from drowning in wake-ups. Whoever lists a
// folder queues its subfolders at once, so workers find work without
// waiting for the driver to reach the folder.
struct WalkQueue {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::vector<Folder> pending;  // taken from the end
  std::unordered_set<std::string> in_progress;
  std::unordered_map<std::string, Handled> results;
  bool stop = false;
  const std::string* driver_waits_for = nullptr;

  bool window_has_room() const { return in_progress.size() + results.size() < kPrefetchWindow; }

  // Under `mu`: the first subfolder is taken next, as the walk needs it.
  void add_pending(const std::vector<Folder>& subfolders) {
    if (stop || subfolders.empty()) return;
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
    if (subfolders.size() == 1) work_cv.notify_one();
    else work_cv.notify_all();
  }
};

void worker_loop(WalkQueue& q, const HandleContext& c) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.work_cv.wait(lock, [&] { return q.stop || (q.window_has_room() && !q.pending.empty()); });
    if (q.stop) return;
    Folder folder = std::move(q.pending.back());
    q.pending.pop_back();
    q.in_progress.insert(folder.rel);
    lock.unlock();
    Handled handled = handle_folder(c, folder, list_below(c.root_fd, folder.rel));
    lock.lock();
    q.add_pending(handled.subfolders);
    q.in_progress.erase(folder.rel);
    const bool wanted = q.driver_waits_for != nullptr && *q.driver_waits_for == folder.rel;
    q.results.insert_or_assign(std::move(folder.rel), std::move(handled));
    if (wanted) q.done_cv.notify_one();
  }
}

Handled fetch(WalkQueue& q, const HandleContext& c, const Folder& folder) {
  std::unique_lock lock(q.mu);
  for (;;) {
    if (auto it = q.results.find(folder.rel); it != q.results.end()) {
      const bool was_full = !q.window_has_room();
      Handled handled = std::move(it->second);
      q.results.erase(it);
      if (was_full) q.work_cv.notify_one();
      return handled;
    }
    const auto it = std::find_if(q.pending.rbegin(), q.pending.rend(),
                                 [&](const Folder& f) { return f.rel == folder.rel; });
    if (it != q.pending.rend() || !q.in_progress.contains(folder.rel)) {
      if (it != q.pending.rend()) q.pending.erase(std::next(it).base());
      lock.unlock();
      Handled handled = handle_folder(c, folder, list_below(c.root_fd, folder.rel));
      lock.lock();
      q.add_pending(handled.subfolders);
      return handled;
    }
    q.driver_waits_for = &folder.rel;
    q.done_cv.wait(lock, [&] { return !q.in_progress.contains(folder.rel); });
    q.driver_waits_for = nullptr;
  }
}

// How entries reach the caller: one by one through `step`, or by folders
// through `take` (prepared in the HandleContext).
struct Steps {
  const EntryStep* step = nullptr;
  const FolderPrepare* prepare = nullptr;
  const FolderTake* take = nullptr;
};

// A lone entry (a file root, an unreadable root) handed on as its own folder.
void hand_on_alone(const Steps& steps, WalkEntry& entry) {
  if (steps.step) {
    (void)(*steps.step)(entry);
    return;
  }
  std::vector<WalkEntry> one;
  one.push_back(std::move(entry));
  (void)(*steps.take)((*steps.prepare)(one));
}

class Driver {
 public:
  Driver(std::string_view root, int root_fd, const PlaceholderTest& placeholder, const Steps& steps,
         const ListingPlan& plan, std::vector<FileIdentity> own)
      : root_(root), context_{root_fd, placeholder, steps.prepare, std::move(own)}, steps_(steps), plan_(plan) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { stop_workers(); }

  unsigned workers_started() const { return static_cast<unsigned>(threads_.size()); }

  void run() {
    std::vector<Folder> stack;
    stack.push_back({std::string(), std::string(root_)});
    if (plan_.workers >= 2) start_workers(plan_.workers, stack);
    const bool may_warm = !queue_ && plan_.when_warm >= 2;
    ListingTiming sample;
    while (!stack.empty()) {
      Folder folder = std::move(stack.back());
      stack.pop_back();
      Handled handled = queue_ ? fetch(*queue_, context_, folder)
                               : handle_folder(context_, folder, timed_list(folder.rel, may_warm, sample));
      if (steps_.take) {
        if ((*steps_.take)(std::move(handled.work)) == WalkStep::stop) return;
      } else {
        for (WalkEntry& entry : handled.entries)
          if ((*steps_.step)(entry) == WalkStep::stop) return;
      }
      for (auto it = handled.subfolders.rbegin(); it != handled.subfolders.rend(); ++it)
        stack.push_back(std::move(*it));
      if (may_warm && !queue_ && !stack.empty() && sample.folders + sample.entries >= plan_.sample) {
        const bool warm = plan_.warm ? plan_.warm(sample) : listed_at_memory_speed(sample);
        if (warm) start_workers(plan_.when_warm, stack);
        sample = {};
      }
    }
  }

 private:
  Listing timed_list(const std::string& rel, bool timed, ListingTiming& sample) {
    if (!timed) return list_below(context_.root_fd, rel);
    const auto t0 = std::chrono::steady_clock::now();
    Listing listing = list_below(context_.root_fd, rel);
    sample.spent += std::chrono::steady_clock::now() - t0;
    sample.folders += 1;
    if (listing) sample.entries += listing->size();
    return listing;
  }

  // Workers take the folders still to walk, the next one first.
  void start_workers(unsigned n, const std::vector<Folder>& stack) {
    queue_ = std::make_unique<WalkQueue>();
    queue_->pending = stack;
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([q = queue_.get(), c = &context_] { worker_loop(*q, *c); });
  }

  void stop_workers() {
    if (!queue_) return;
    {
      std::lock_guard lock(queue_->mu);
      queue_->stop = true;
      queue_->pending.clear();
      queue_->work_cv.notify_all();
    }
    for (std::jthread& t : threads_) t.join();
  }

  std::string_view root_;
  const HandleContext context_;
  const Steps steps_;
  const ListingPlan& plan_;
  // Declared before the threads: they are joined (stop_workers) before the
  // queue they use goes.
  std::unique_ptr<WalkQueue> queue_;
  std::vector<std::jthread> threads_;
};

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_system_folder_name(std::string_view lower) {
  static constexpr std::array<std::string_view, 13> kNames{
      "@eadir",          "$recycle.bin", ".trashes",   "__macosx",         "#recycle",
      "@recycle",        ".@__thumb",    ".fseventsd", ".spotlight-v100",  ".temporaryitems",
      ".documentrevisions-v100", "system volume information", "lost+found"};
  if (std::find(kNames.begin(), kNames.end(), lower) != kNames.end()) return true;
  if (lower.size() >= 7 && lower.ends_with(".lrdata")) return true;
  // Per-user trash folders at the top of removable volumes (.Trash-1000).
  return lower.starts_with(".trash-");
}

bool is_cloud_placeholder(std::string_view, const ListedEntry&) { return false; }

Result<std::vector<ListedEntry>> list_folder(int dir_fd) {
  struct statx dir_st {};
  if (::statx(dir_fd, "", AT_EMPTY_PATH, STATX_INO, &dir_st) != 0) return fail(srcio::os_error_text(errno));
  const std::uint64_t dir_dev = dev_of(dir_st);
  thread_local std::vector<char> buf(64 * 1024);
  std::vector<ListedEntry> out;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir_fd, buf.data(), buf.size());
    if (n < 0) return fail(srcio::os_error_text(errno));
    if (n == 0) break;
    for (long off = 0; off < n;) {
      // linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name.
      const char* rec = buf.data() + off;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const char* name = rec + 19;
      off += reclen;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct statx st {};
      if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &st) != 0) {
        if (errno == ENOENT) continue;  // removed since the listing
        return fail(srcio::os_error_text(errno));
      }
      ListedEntry e;
      e.name = name;
      e.size = st.stx_size;
      e.mtime = st.stx_mtime.tv_sec;
      e.attributes = st.stx_attributes;
      e.identity = {dev_of(st), st.stx_ino};
      const mode_t type = st.stx_mode & S_IFMT;
      if (type == S_IFLNK) e.is_link = true;
      else if (type == S_IFDIR) (dev_of(st) != dir_dev || mount_root(st) ? e.is_link : e.is_dir) = true;
      else e.is_regular = type == S_IFREG;
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool listed_at_memory_speed(const ListingTiming& timing) {
  const std::uint64_t items = timing.folders + timing.entries;
  return items > 0 && timing.spent <= kWarmMaxPerItem * static_cast<std::int64_t>(items);
}

Result<void> walk_source(std::string_view root, const PlaceholderTest& placeholder, unsigned workers,
                         const EntryStep& step, const OwnFolders& own) {
  auto walked = walk_source(root, placeholder, ListingPlan{workers, 0, {}}, step, own);
  if (!walked) return fail(std::move(walked.error()));
  return {};
}

namespace {

Result<unsigned> walk_with(std::string_view root, const PlaceholderTest& placeholder, const ListingPlan& plan,
                           const Steps& steps, const OwnFolders& own_folders) {
  const std::string root_s(root);
  struct statx st {};
  if (::statx(AT_FDCWD, root_s.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &st) != 0)
    return fail(srcio::os_error_text(errno));
  const mode_t type = st.stx_mode & S_IFMT;
  if (type != S_IFDIR && type != S_IFLNK) {
    const std::string_view name = last_component(root);
    const std::string name_text = text::lossy_utf8(name);
    WalkEntry entry;
    entry.identity = FileIdentity{dev_of(st), st.stx_ino};
    entry.rel_path = std::string(name);
    entry.path = root_s;
    entry.ext = name_extension(name_text);
    entry.size = st.stx_size;
    entry.mtime = st.stx_mtime.tv_sec;
    if (type != S_IFREG) entry.cls = EntryClass::skip(std::string(kNotRegularReason)), entry.size = 0;
    else if (entry.ext == "zip") entry.cls = EntryClass::of(EntryTag::archive);
    else entry.cls = classify_name(name_text, false);
    hand_on_alone(steps, entry);
    return 0u;
  }
  // The root is followed when it is a link: the user named it.
  Fd root_fd(::open(root_s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    WalkEntry entry;
    entry.path = root_s;
    entry.cls = EntryClass::failed("cannot list folder: " + srcio::os_error_text(errno));
    hand_on_alone(steps, entry);
    return 0u;
  }
  std::vector<FileIdentity> own = own_identities(own_folders);
  // A root that is itself an own folder (a source kept from before the
  // folder became the application's) is reported and not entered.
  struct statx root_st {};
  if (!own.empty() && ::statx(root_fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MTIME, &root_st) == 0 &&
      std::find(own.begin(), own.end(), FileIdentity{dev_of(root_st), root_st.stx_ino}) != own.end()) {
    WalkEntry entry;
    entry.identity = FileIdentity{dev_of(root_st), root_st.stx_ino};
    entry.path = root_s;
    entry.cls = EntryClass::skip(std::string(kOwnFolderReason));
    entry.mtime = root_st.stx_mtime.tv_sec;
    hand_on_alone(steps, entry);
    return 0u;
  }
  Driver driver(root, root_fd.get(), placeholder, steps, plan, std::move(own));
  driver.run();
  return driver.workers_started();
}

}  // namespace

Result<unsigned> walk_source(std::string_view root, const PlaceholderTest& placeholder, const ListingPlan& plan,
                             const EntryStep& step, const OwnFolders& own) {
  return walk_with(root, placeholder, plan, Steps{&step, nullptr, nullptr}, own);
}

Result<unsigned> walk_source_folders(std::string_view root, const PlaceholderTest& placeholder,
                                     const ListingPlan& plan, const FolderPrepare& prepare, const FolderTake& take,
                                     const OwnFolders& own) {
  return walk_with(root, placeholder, plan, Steps{nullptr, &prepare, &take}, own);
}

}  // namespace pm::sources

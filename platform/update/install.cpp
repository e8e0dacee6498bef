#include "platform/update/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/base/log.hpp"
#include "core/fs/roots.hpp"
#include "core/update/release.hpp"

namespace pm::platform::update {
namespace {

namespace upd = pm::update;

constexpr std::uint64_t kWritebackStep = 8u << 20;

// Checks a legacy signature, which covers the file itself: the file is
// mapped rather than read, as it may be hundreds of MiB.
Result<void> verify_whole_file(int fd, const upd::PublicKey& key, const upd::Signature& sig) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot measure the downloaded file: " + io::os_error_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return upd::verify(key, sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("cannot map the downloaded file: " + io::os_error_text(errno));
  auto r = upd::verify(key, sig, {static_cast<const std::uint8_t*>(map), size});
  ::munmap(map, size);
  return r;
}

}  // namespace

Result<void> install(const InstallRequest& request, const InstallProgress& progress, io::Sys& sys) {
  auto sig = upd::parse_signature(request.signature);
  if (!sig) return fail("the release's signature cannot be read: " + sig.error());
  if (auto fits = upd::check_signed_release(request.key, *sig, request.offered, request.running); !fits)
    return fail("the release was not installed: " + fits.error());
  const std::filesystem::path& exe = request.executable;
  auto roots = new_writable_roots(exe.parent_path(), sys);
  if (!roots) return fail("cannot install beside the executable: " + roots.error());
  auto target = check_target(*roots, exe);
  if (!target) return fail("cannot install over the executable: " + target.error());
  if (!target->in_folder() || !target->exists || target->type != S_IFREG)
    return fail(fmt::format("the executable is not a regular file: {}", exe.string()));
  const std::string name = target->name();
  const std::string fresh = name + ".update";
  const std::string previous = name + ".previous";
  // A real handle of the folder: the checked one is O_PATH, which cannot be synced.
  io::UniqueFd dir(::openat(target->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail("cannot open the executable's folder: " + io::os_error_text(errno));
  struct stat exe_stat {};
  if (::fstatat(dir.get(), name.c_str(), &exe_stat, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("cannot read the executable's mode: " + io::os_error_text(errno));

  // A file left by an install that was cut short is ours to replace.
  if (sys.unlinkat(dir.get(), fresh.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot remove the old {}: {}", fresh, io::os_error_text(errno)));
  const int raw = sys.openat(dir.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             exe_stat.st_mode & 0755);
  if (raw < 0) return fail(fmt::format("cannot create {}: {}", fresh, io::os_error_text(errno)));
  io::UniqueFd file(raw);
  auto discard = [&](std::string why) -> Result<void> {
    file.reset();
    sys.unlinkat(dir.get(), fresh.c_str(), 0);
    return fail(std::move(why));
  };

  upd::Prehash hash;
  std::uint64_t written = 0, queued = 0;
  BodySink sink{
      .started = progress.started,
      .piece = [&](std::span<const std::uint8_t> p) -> Result<void> {
        auto w = io::write_all(sys, file.get(), {reinterpret_cast<const char*>(p.data()), p.size()});
        if (!w) return fail(fmt::format("cannot write {}: {}", fresh, w.error()));
        if (sig->prehashed) hash.update(p);
        written += p.size();
        // Start writing back as the download goes, so the sync before the
        // swap waits for the last few MiB rather than the whole file. Only a
        // hint: the fsync below is what counts.
        if (written - queued >= kWritebackStep) {
          ::sync_file_range(file.get(), static_cast<off_t>(queued), static_cast<off_t>(written - queued),
                            SYNC_FILE_RANGE_WRITE);
          queued = written;
        }
        if (progress.progress) progress.progress(p.size());
        return {};
      }};
  if (auto got = get(request.url, request.transfer, request.max_bytes, sink); !got)
    return discard("the download failed: " + got.error());
  if (progress.finished) progress.finished();

  auto checked = sig->prehashed ? upd::verify_digest(request.key, *sig, hash.finish())
                                : [&] {
                                    io::UniqueFd reader(::openat(dir.get(), fresh.c_str(),
                                                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                                    if (!reader.valid())
                                      return Result<void>(fail("cannot reopen the download: " +
                                                               io::os_error_text(errno)));
                                    return verify_whole_file(reader.get(), request.key, *sig);
                                  }();
  if (!checked) return discard("the downloaded file was not installed: " + checked.error());

  // Synced before the swap: after a crash the executable's name must never
  // point at bytes that are not on the disk.
  if (sys.fsync(file.get()) != 0) return discard("cannot sync the download: " + io::os_error_text(errno));
  if (sys.close(file.release()) != 0) return discard("cannot close the download: " + io::os_error_text(errno));
  if (sys.renameat2(dir.get(), fresh.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0)
    return discard(fmt::format("cannot swap the new version in: {}", io::os_error_text(errno)));

  // The new version is in place. Keeping the old one is a courtesy: a
  // failure here is logged, not reported as a failed install.
  if (sys.unlinkat(dir.get(), previous.c_str(), 0) != 0 && errno != ENOENT)
    log_line("WARN", fmt::format("update: cannot remove the old {}: {}", previous, io::os_error_text(errno)));
  if (sys.renameat2(dir.get(), fresh.c_str(), dir.get(), previous.c_str(), RENAME_NOREPLACE) != 0)
    log_line("WARN", fmt::format("update: cannot keep the old version as {}: {}", previous, io::os_error_text(errno)));
  if (sys.fsync(dir.get()) != 0)
    log_line("WARN", "update: cannot sync the executable's folder: " + io::os_error_text(errno));
  return {};
}

Result<std::filesystem::path> running_executable() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return fail("cannot find the running executable: " + io::os_error_text(errno));
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

Result<void> exec_again(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Whatever this process had open (sockets, the database, the log) must not
  // live on in the new one.
  ::close_range(3, ~0u, 0);
  // The mask survives exec; a host that blocked signals for its own watcher
  // must not hand the new one a blocked SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(executable.c_str(), args.data());
  return fail(fmt::format("cannot restart {}: {}", executable.string(), io::os_error_text(errno)));
}

}  // namespace pm::platform::update

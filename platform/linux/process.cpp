/*
 * Starts child processes with piped standard streams and controls them by pid. A caller starts a
 * child, polls for its exit code, may kill its whole group, and reaps it last. Polling leaves the
 * ended child unreaped, so the pid keeps naming the same process group until the reap; after that
 * the pid must not be used again.
 */
#include "platform/linux/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pm::platform {

namespace {

using ai_names::ChildProcess;
using ai_names::LaunchRequest;

struct Pipe {
  io::UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{io::UniqueFd(fds[0]), io::UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    // Destroying an object whose init failed is undefined, hence the flag.
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class PosixLauncher final : public ai_names::ProcessLauncher {
 public:
  std::expected<ChildProcess, int> start(const LaunchRequest& request) override {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    FileActions fa;
    SpawnAttr attr;
    if (!fa.ok() || !attr.ok()) return std::unexpected(ENOMEM);
    // dup2 clears O_CLOEXEC on the child's copies; every other descriptor,
    // ours and inherited, is closed before the program runs.
    int rc = posix_spawn_file_actions_adddup2(fa.get(), in->read.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), out->write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), err->write.get(), 2);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(fa.get(), request.cwd.c_str());
    // Must come after the three dup2 actions, as file actions run in the order they were added:
    // closing from 3 up earlier would take away the pipe ends still to be copied.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (rc != 0) return std::unexpected(rc);

    // Its own process group, so a kill reaches the helpers it starts; SIGPIPE
    // back to default (we ignore it) and no blocked signals.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    rc = posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group whose id is the child's own pid, which is why kill_group() can
    // pass the pid to killpg().
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &mask);
    if (rc != 0) return std::unexpected(rc);

    // The argument and environment arrays borrow the request's strings, so the request must stay
    // unchanged until posix_spawn() returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
    // With an empty request.env the child gets an empty environment, not a copy of ours.
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, request.program.c_str(), fa.get(), attr.get(), argv.data(),
                     envp.data());
    if (rc != 0) return std::unexpected(rc);
    // Only our three ends move out. The child's ends stay in the local pipes and go away on
    // return; if we kept out->write or err->write open, reading the child's output would not reach
    // its end after the child exits.
    return ChildProcess{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
  }

  std::expected<std::optional<int>, int> exit_code(pid_t pid) override {
    siginfo_t info{};
    while (true) {
      // WNOWAIT: the ended child stays a zombie, keeping its pid and so its
      // process group id from being given to another process before reap().
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
      if (errno != EINTR) return std::unexpected(errno);
    }
    std::optional<int> code;
    // With WNOHANG, waitid() also succeeds while the child is still running and then leaves si_pid
    // at 0, which gives an empty optional. A child that exits with 3 yields 3; one ended by a
    // signal has no exit status and yields -1.
    if (info.si_pid != 0) code = info.si_code == CLD_EXITED ? info.si_status : -1;
    return code;
  }

  void kill_group(pid_t pid) override { (void)::killpg(pid, SIGKILL); }

  // Blocks until the child has ended, so a child that may still be running should be killed first.
  // The status is dropped, as exit_code() is the way to learn it.
  void reap(pid_t pid) override {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

ai_names::ProcessLauncher& posix_process_launcher() {
  static PosixLauncher launcher;
  return launcher;
}

}  // namespace pm::platform

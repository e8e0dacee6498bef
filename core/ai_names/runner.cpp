#include "core/ai_names/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

extern char** environ;

namespace pm::ai_names {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool same_folder(std::string_view a, std::string_view b) {
  const bool abs_a = !a.empty() && a.front() == '/';
  const bool abs_b = !b.empty() && b.front() == '/';
  return abs_a == abs_b && path_key_components(a) == path_key_components(b);
}

// Counts the readers that reached their end, so the collect step can wait
// for them with a deadline.
struct ReaderDone {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;

  void mark() {
    {
      std::lock_guard lock(mutex);
      ++done;
    }
    cv.notify_all();
  }
  bool wait_all(int count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return done >= count; });
  }
};

// Waits until `fd` is ready for `events` or `stop` is readable (its write end
// closed). False when told to stop.
bool wait_ready(int fd, short events, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void read_pipe(io::UniqueFd fd, std::size_t limit, int stop, std::string& out, ReaderDone& done) {
  std::string buf(kChunk, '\0');
  while (out.size() < limit && wait_ready(fd.get(), POLLIN, stop)) {
    const std::size_t want = std::min(kChunk, limit - out.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Closing at the limit makes a child that writes on meet a broken pipe
  // instead of blocking on a full one.
  fd.reset();
  done.mark();
}

void write_pipe(io::UniqueFd fd, std::string_view bytes, int stop) {
  // A child that ends without reading would raise SIGPIPE in this process:
  // block it on this thread and take any that is pending before leaving.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, std::min(kChunk, bytes.size() - at));
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ready(fd.get(), POLLOUT, stop)) continue;
    break;  // write errors are ignored: the outputs say what happened
  }
  fd.reset();
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

// The three helper threads of one run and the pipe that stops them.
class Pumps {
 public:
  Pumps() = default;
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;
  ~Pumps() { stop_and_join(); }

  Result<void> start(ChildProcess& child, std::string_view input) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return std::unexpected(io::os_error_text(errno));
    stop_read_.reset(stop[0]);
    stop_write_.reset(stop[1]);
    const int s = stop_read_.get();
    try {
      writer_ = std::thread(write_pipe, std::move(child.input), input, s);
      out_reader_ = std::thread(read_pipe, std::move(child.output), kMaxClientStdout, s,
                                std::ref(out_), std::ref(done_));
      err_reader_ = std::thread(read_pipe, std::move(child.error), kMaxClientStderr, s,
                                std::ref(err_), std::ref(done_));
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("cannot start a thread: {}", e.what()));
    }
    return {};
  }

  // True when both readers reached their end before `deadline`.
  bool readers_done_by(std::chrono::steady_clock::time_point deadline) {
    return done_.wait_all(2, deadline);
  }

  void stop_and_join() {
    stop_write_.reset();
    for (auto* t : {&writer_, &out_reader_, &err_reader_})
      if (t->joinable()) t->join();
  }

  std::string take_out() { return std::move(out_); }
  std::string take_err() { return std::move(err_); }

 private:
  io::UniqueFd stop_read_, stop_write_;
  std::thread writer_, out_reader_, err_reader_;
  std::string out_, err_;
  ReaderDone done_;
};

}  // namespace

std::vector<std::string> child_environment(std::span<const std::string> parent,
                                           const std::filesystem::path& program) {
  std::vector<std::string> out;
  std::optional<std::string_view> path_value;
  for (const std::string& item : parent) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(item).substr(0, eq);
    if (!text::is_valid_utf8(name)) continue;
    if (name == "PATH") {
      path_value = std::string_view(item).substr(eq + 1);
      continue;
    }
    if (std::find(std::begin(kPassedEnvNames), std::end(kPassedEnvNames), name) !=
        std::end(kPassedEnvNames))
      out.push_back(item);
  }

  std::vector<std::string> folders;
  if (path_value && !path_value->empty()) {
    std::string_view rest = *path_value;
    while (true) {
      const auto colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  auto add = [&](std::string_view folder) {
    for (const auto& f : folders)
      if (same_folder(f, folder)) return;
    folders.emplace_back(folder);
  };
  if (program.has_parent_path()) add(program.parent_path().native());
  for (std::string_view f : kAddedPathFolders) add(f);

  std::string joined;
  for (const auto& f : folders) {
    // ':' cannot be written inside a PATH entry: the child gets none rather
    // than a list that names other folders.
    if (f.find(':') != std::string::npos) return out;
    if (!joined.empty()) joined += ':';
    joined += f;
  }
  out.push_back("PATH=" + joined);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

AiResult<AiClientOutput> spawn_ai_client(ProcessLauncher& launcher,
                                         const std::filesystem::path& program,
                                         std::span<const std::string> args,
                                         const std::filesystem::path& cwd,
                                         std::string_view input,
                                         std::chrono::nanoseconds timeout,
                                         const CancelFlag* cancel) {
  LaunchRequest request;
  // The child starts in `cwd`: a relative program would be looked up there.
  std::error_code ec;
  request.program = std::filesystem::absolute(program, ec);
  if (ec) return ai_error(AiErrorCode::cli_failed, io::os_error_text(ec.value()));
  request.args.assign(args.begin(), args.end());
  request.env = child_environment(current_environment(), request.program);
  request.cwd = cwd;

  auto child = launcher.start(request);
  if (!child) {
    const int err = child.error();
    const bool missing = err == ENOENT || err == EACCES || err == ENOTDIR;
    return ai_error(missing ? AiErrorCode::cli_missing : AiErrorCode::cli_failed,
                    io::os_error_text(err));
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = child->pid;

  Pumps pumps;
  if (auto ok = pumps.start(*child, input); !ok) {
    launcher.kill_group(pid);
    pumps.stop_and_join();
    launcher.reap(pid);
    return ai_error(AiErrorCode::cli_failed, ok.error());
  }

  std::optional<AiNamesError> failure;
  std::optional<int> exit_code;
  bool kill = false;
  while (true) {
    auto ended = launcher.exit_code(pid);
    if (!ended) {
      failure = AiNamesError{AiErrorCode::cli_failed, io::os_error_text(ended.error())};
      break;
    }
    if (*ended) {
      exit_code = **ended;
      break;
    }
    if (cancel && cancel->cancelled()) {
      failure = AiNamesError{AiErrorCode::cancelled, "cancelled"};
      kill = true;
      break;
    }
    if (std::chrono::steady_clock::now() - started >= timeout) {
      failure = AiNamesError{
          AiErrorCode::timeout,
          fmt::format("no answer within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
      kill = true;
      break;
    }
    std::this_thread::sleep_for(kRunnerPoll);
  }

  if (kill) {
    // The output is dropped: nothing to wait for once the group is gone.
    launcher.kill_group(pid);
  } else if (!pumps.readers_done_by(std::chrono::steady_clock::now() + kReaderGrace)) {
    // A helper of the client still holds the pipes. The ended child stays
    // unreaped until here, so the group id still names its group.
    launcher.kill_group(pid);
  }
  pumps.stop_and_join();
  launcher.reap(pid);

  if (failure) return std::unexpected(std::move(*failure));
  AiClientOutput out;
  out.stdout_bytes = pumps.take_out();
  out.stderr_bytes = pumps.take_err();
  out.success = exit_code && *exit_code == 0;
  return out;
}

}  // namespace pm::ai_names

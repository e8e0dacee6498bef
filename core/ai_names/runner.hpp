// Runs the AI client once as a child process: the given arguments, working
// folder and input bytes, a filtered copy of our environment, output read up
// to fixed limits, and a wait that watches a time-out and a cancel flag.
//
// The process itself is started by a ProcessLauncher handed in by the caller
// (platform/linux/process in the application), so this layer owns only the
// rules. The child runs in a process group of its own: on cancel or time-out
// the whole group is killed, helpers included. A helper the client leaves
// running may hold its output pipes open after the client ended; the readers
// then get kReaderGrace to reach end of file before the group is killed and
// the readers stop, keeping what they read.
//
// Thread safety: calls share nothing and may run on several threads at once.
// One call uses three threads of its own (writer and two readers), all ended
// before it returns.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_names/locate.hpp"
#include "core/base/cancel.hpp"
#include "core/base/sys.hpp"

namespace pm::ai_names {

inline constexpr std::size_t kMaxClientStdout = 8'388'608;
inline constexpr std::size_t kMaxClientStderr = 1'048'576;
inline constexpr std::chrono::milliseconds kRunnerPoll{25};
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

// The variables passed on from our environment, by exact name.
inline constexpr std::string_view kPassedEnvNames[] = {
    "TMP",     "HOME",     "USER",       "LANG",        "TEMP",
    "SHELL",   "LC_ALL",   "TMPDIR",     "LOGNAME",     "APPDATA",
    "LC_CTYPE", "SYSTEMROOT", "USERPROFILE", "LOCALAPPDATA", "CLAUDE_CONFIG_DIR"};
// Folders appended to the child's PATH when missing, after the program's own.
inline constexpr std::string_view kAddedPathFolders[] = {"/opt/homebrew/bin", "/usr/local/bin",
                                                        "/usr/bin", "/bin"};

struct AiClientOutput {
  std::string stdout_bytes;  // at most kMaxClientStdout
  std::string stderr_bytes;  // at most kMaxClientStderr
  bool success = false;      // ended on its own with exit code 0
};

// A started child: its pid (also its process group) and our ends of its
// three standard streams, each O_CLOEXEC.
struct ChildProcess {
  pid_t pid = -1;
  io::UniqueFd input;   // write end of its standard input
  io::UniqueFd output;  // read end of its standard output
  io::UniqueFd error;   // read end of its standard error
};

struct LaunchRequest {
  std::filesystem::path program;   // absolute
  std::vector<std::string> args;   // without argv[0], which is the program
  std::vector<std::string> env;    // "NAME=value" items, the child's whole environment
  std::filesystem::path cwd;       // the child's working folder
};

// The process layer. Failures are errno values.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the child in a process group of its own, no shell, default
  // SIGPIPE, nothing of ours inherited but the three pipes.
  virtual std::expected<ChildProcess, int> start(const LaunchRequest& request) = 0;
  // Without waiting: none while the child runs, else its exit code (-1 when a
  // signal ended it). The ended child stays unreaped until reap(), so its
  // process group id cannot pass to another process meanwhile.
  virtual std::expected<std::optional<int>, int> exit_code(pid_t pid) = 0;
  // SIGKILL to the child's process group; a group already gone is no error.
  virtual void kill_group(pid_t pid) = 0;
  // Waits for the child to end and reaps it; errors are ignored.
  virtual void reap(pid_t pid) = 0;
};

// The child's environment from `parent` ("NAME=value" items in order): the
// passed names with their values, then PATH rebuilt from the parent's last
// PATH with the program's folder and kAddedPathFolders appended when missing
// (components compared exactly). A folder holding ':' cannot be joined: the
// child then gets no PATH. Items whose name is not valid UTF-8 are skipped.
std::vector<std::string> child_environment(std::span<const std::string> parent,
                                           const std::filesystem::path& program);

// The process environment now, as "NAME=value" items.
std::vector<std::string> current_environment();

// Runs `program` (see the file comment). Failures: start refused with
// ENOENT, EACCES or ENOTDIR is cli_missing, other start failures and a
// failed wait cli_failed (the system's text); cancel gives {cancelled,
// "cancelled"}, the time-out {timeout, "no answer within {s} s"}, and then the
// output is dropped. A non-zero exit code only clears `success`.
[[nodiscard]] AiResult<AiClientOutput> spawn_ai_client(ProcessLauncher& launcher,
                                                       const std::filesystem::path& program,
                                                       std::span<const std::string> args,
                                                       const std::filesystem::path& cwd,
                                                       std::string_view input,
                                                       std::chrono::nanoseconds timeout,
                                                       const CancelFlag* cancel);

}  // namespace pm::ai_names

// Start-up through the real headless host: each case runs pm-host in a
// process of its own, with the XDG folders pointed into a fresh temporary
// folder, so every start is a first start of a clean process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/library/marker.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves this declaration to the program. spawn_host walks the list to copy the parent's
// environment.
extern char** environ;

namespace pm {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// What one finished pm-host run left behind. The exit code stays -1 until run_host has reaped the
// process.
struct HostRun {
  int exit_code = -1;
  std::string out, err;
};

// Reads until end of file or an error, so on a pipe it returns only once no process holds the
// write end open. Callers must therefore close their own copy of that end first. It also suits
// /proc files, whose size is not known beforehand.
std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Starts pm-host with this process's environment but HOME and the XDG
// folders inside `dir`, and `in`, `out` and, unless -1, `err` as its
// standard streams. Every other descriptor of ours is close-on-exec.
pid_t spawn_host(const test::TempDir& dir, int in, int out, int err) {
  // The four folders come first, and the loop below leaves out the parent's own values, so no name
  // appears twice with different values.
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                  "XDG_STATE_HOME=" + (dir / "state").string(),
                                  "XDG_CACHE_HOME=" + (dir / "cache").string()};
  // The prefix for HOME includes the equals sign, so a variable such as HOMEPAGE=x is still passed
  // on. The XDG_ prefix drops that whole family, including names that get no replacement here,
  // such as XDG_RUNTIME_DIR.
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_")) env.emplace_back(v);
  }
  // These pointers lead into the strings held by env, so env must neither grow nor go away before
  // posix_spawn has returned. The null pointer at the end marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A descriptor made by dup2 does not inherit close-on-exec. The child thus keeps 0, 1 and 2
  // while the pipe descriptors they were copied from close at exec.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  char* argv[] = {const_cast<char*>(PM_HOST_PATH), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, hence the comparison
  // with 0.
  EXPECT_EQ(posix_spawn(&pid, PM_HOST_PATH, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs pm-host with `input` on stdin and HOME/XDG folders inside `dir`.
HostRun run_host(const test::TempDir& dir, const std::string& input) {
  // Index 0 is the read end and index 1 the write end. Without O_CLOEXEC the child would inherit
  // in[1] as well and hold its own input open, so it would never see the end of it.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // The child's ends are closed here right after the spawn. If this process kept out[1] or err[1],
  // slurp would wait forever even after the host had exited.
  const pid_t pid = spawn_host(dir, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  HostRun r;
  // A pipe holds a limited number of bytes, so input is written while output is being read;
  // otherwise both processes could block on full pipes. Closing in[1] is what tells the host that
  // its input has ended.
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  // Standard error is drained on its own thread, because a host blocked on a full error pipe would
  // never finish its standard output.
  std::thread errs([&] { r.err = slurp(err[0]); });
  r.out = slurp(out[0]);
  writer.join();
  // r.err is written by that thread, so it may be read only after this join.
  errs.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell convention for signals: a host killed by SIGABRT (6) gives 134, while a
  // normal exit gives its own code.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Starts pm-host with HOME/XDG folders inside `dir`, waits for its answer to
// one ping (start-up is over then) and gives what its /proc maps file holds
// at that moment.
std::string maps_once_started(const test::TempDir& dir) {
  // There is no pipe for standard error here: the host shares the one of the test process, so
  // nobody has to drain it.
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawn_host(dir, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  const std::string ping = R"({"id":1,"cmd":"ping"})" "\n";
  EXPECT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Reads one byte at a time up to the line feed. slurp would not return here, since the host
  // keeps its output open while its input is open.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, R"({"id":1,"ok":"pong"})");
  std::string maps;
  // The maps must be read before in[1] is closed, because the entry describes a living process. If
  // the open fails the result is empty, which the caller has to check for.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    maps = slurp(fd);
    ::close(fd);
  }
  ::close(in[1]);
  (void)slurp(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return maps;
}

const std::filesystem::path kApp = "net.veldane.photomarmix";

// Creates the data folder if needed, so a case can fill the database before the first start as
// well as inspect it afterwards.
db::JobDatabase open_db(const test::TempDir& dir) {
  std::filesystem::create_directories(dir / "data" / kApp);
  auto db = db::open_job_database(dir / "data" / kApp / "photo-marmix.db");
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

TEST(Startup, FirstStartCreatesFoldersJobAndFirstLogLine) {
  test::TempDir dir;
  // Taken before the host starts, as the lower bound for created_at, which counts seconds since
  // the epoch.
  const auto before = std::chrono::system_clock::now();
  auto r = run_host(dir, R"({"id":1,"cmd":"ping"})" "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"id":1,"ok":"pong"})" "\n");
  for (const char* folder : {"data/net.veldane.photomarmix", "data/net.veldane.photomarmix/thumbs",
                             "state/net.veldane.photomarmix/logs"})
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder)) << folder;

  auto db = open_db(dir);
  auto jobs = db.prepare("SELECT id, name, created_at FROM jobs");
  ASSERT_TRUE(jobs);
  // step() yields true for a row and false at the end. Columns count from 0, so 1 is the name and
  // 2 the creation time.
  ASSERT_TRUE(*jobs->step());
  EXPECT_EQ(jobs->text(1), "library");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(jobs->int64(2), secs - 1);
  EXPECT_LE(jobs->int64(2), secs + 60);
  EXPECT_FALSE(*jobs->step()) << "exactly one job";

  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string log = dir.read("state/net.veldane.photomarmix/logs/photo-marmix.log");
  const std::string first = log.substr(0, log.find('\n'));
  // The pattern has to match the whole line. INFO is followed by two blanks where the five-letter
  // PANIC has one, which keeps messages aligned.
  EXPECT_THAT(first, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  "
                                  "Photo Marmix 0\\.9\\.1 started on linux .+ \\(" + std::string(u.machine) + "\\)"));
  EXPECT_THAT(first, HasSubstr(std::string(u.release) + " ("));

  // A second start keeps the job.
  ASSERT_EQ(run_host(dir, "").exit_code, 0);
  auto count = db.prepare("SELECT count(*) FROM jobs");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->int64(0), 1);
}

TEST(Startup, ComparisonIsResumedOnlyFromRunningOfTheCurrentJob) {
  const struct {
    const char* name;
    std::int64_t job;     // the job holding the setting
    const char* stored;
    bool resumed;
  } cases[] = {
      {"running in the current job", 3, "running", true},
      {"capitalised", 3, "Running", false},
      {"cancelled", 3, "cancelled", false},
      {"a resumed run that never ended", 3, "restarting", false},
      {"running only under job 0", 0, "running", false},
      {"running in an older job", 1, "running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    {
      auto db = open_db(dir);
      // Job 3 has the higher id but the earlier created_at (1 against 5), so these cases show that
      // the current job is chosen by id and not by creation time.
      ASSERT_TRUE(db.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'old', 5), (3, 'other', 1)"));
      ASSERT_TRUE(db::put_setting(db, c.job, "analysis_state", c.stored));
    }
    auto r = run_host(dir, R"({"id":1,"cmd":"ping"})" "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto db = open_db(dir);
    auto after = db::get_setting(db, c.job, "analysis_state");
    ASSERT_TRUE(after);
    if (c.resumed) {
      // The host may stop the resumed run at end of input: any end counts,
      // each with its own stored state. A finished run deletes the state; a
      // failed one leaves the "restarting" of the resume, never "running".
      const std::string state = *after ? **after : "(none)";
      // Maps the stored state to the event that must have been printed. Any other state, "running"
      // included, gives null and fails the next check. The event texts stop before the payload, so
      // its content does not matter.
      const char* event = state == "(none)"       ? R"({"event":"analysis-done")"
                          : state == "cancelled"  ? R"({"event":"analysis-cancelled")"
                          : state == "restarting" ? R"({"event":"analysis-error")"
                                                  : nullptr;
      ASSERT_TRUE(event) << state;
      EXPECT_THAT(r.out, HasSubstr(event));
    } else {
      ASSERT_TRUE(*after);
      EXPECT_THAT(r.out, Not(HasSubstr("analysis-")));
      EXPECT_EQ(**after, c.stored);
    }
    auto jobs = db.prepare("SELECT count(*) FROM jobs");
    ASSERT_TRUE(jobs && *jobs->step());
    EXPECT_EQ(jobs->int64(0), 2) << "an existing job is current; none is added";
  }
}

TEST(Startup, EverySourceRootGetsItsMarker) {
  test::TempDir dir;
  test::TempDir src;
  std::filesystem::create_directories(src / "a");
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 1)"));
    auto ins = db.prepare("INSERT INTO sources(job_id, kind, path, read_only) VALUES (1, 'folder', ?1, 0)");
    ASSERT_TRUE(ins);
    for (std::string p : {(src / "a").string(), std::string("/no/such/disk")}) {
      // A statement that has run must be reset before it takes a new value. Parameters count from
      // 1, unlike result columns.
      ins->reset();
      ins->bind_text(1, p);
      ASSERT_TRUE(ins->run()) << p;
    }
  }
  auto r = run_host(dir, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The marker path is worked out from the path strings, so both are resolved the way the host is
  // expected to see them. The missing disk is passed as written, because canonical throws for a
  // path that does not exist.
  const auto data = std::filesystem::canonical(dir / "data" / kApp);
  EXPECT_TRUE(std::filesystem::exists(source_marker_path(data, std::filesystem::canonical(src / "a").string())));
  EXPECT_TRUE(std::filesystem::exists(source_marker_path(data, "/no/such/disk")));
  EXPECT_TRUE(std::filesystem::is_empty(src / "a")) << "nothing is written into a source";
}

TEST(Startup, FailuresThatStopAndFailuresThatDoNot) {
  {
    SCOPED_TRACE("a file where the log folder should be: starts without a log");
    test::TempDir dir;
    dir.write("state/net.veldane.photomarmix", "not a folder");
    auto r = run_host(dir, R"({"id":1,"cmd":"app_prefs"})" "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"id":1,"ok":{"onboarded":false}})" "\n");
  }
  {
    SCOPED_TRACE("a file where the data folder should be: does not start");
    test::TempDir dir;
    dir.write("data/net.veldane.photomarmix", "not a folder");
    auto r = run_host(dir, R"({"id":1,"cmd":"ping"})" "\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("Failed to setup app: error encountered during setup hook: "));
    EXPECT_EQ(r.out, "");
    // The log lies under the state folder and is opened before the data folder is needed, so it
    // holds both the start line and the reason for the failure.
    const std::string log = dir.read("state/net.veldane.photomarmix/logs/photo-marmix.log");
    EXPECT_THAT(log, HasSubstr(" INFO  Photo Marmix 0.9.1 started on linux "));
    EXPECT_THAT(log, HasSubstr(" PANIC Failed to setup app: "));
  }
  {
    SCOPED_TRACE("a database file that is not a database: does not start");
    test::TempDir dir;
    // SQLite looks for its header at the start of the file, and these bytes do not have it. An
    // empty file would not do, since SQLite takes that for a new database.
    dir.write("data/net.veldane.photomarmix/photo-marmix.db", std::string(4096, 'x'));
    auto r = run_host(dir, "");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("file is not a database"));
  }
  {
    SCOPED_TRACE("a file where thumbs should be: does not start");
    test::TempDir dir;
    dir.write("data/net.veldane.photomarmix/thumbs", "x");
    auto r = run_host(dir, "");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("not a folder"));
  }
}

// The codec libraries open when a picture first needs them: loading them
// cost every start tens of milliseconds. (pm-host links the HTTP server, and
// with it OpenSSL, for --http; the window does not.)
TEST(Startup, CodecLibrariesAreNotLoadedAtStart) {
  test::TempDir dir;
  const std::string maps = maps_once_started(dir);
  ASSERT_THAT(maps, HasSubstr("libsqlite3"));  // the maps were read at all
  // The list includes libraries that come in through others: libde265, libx265, libaom and
  // libdav1d are codecs libheif can use, and libLerc is one for libtiff.
  for (const char* library : {"libheif", "libraw", "libde265", "libx265", "libaom", "libdav1d", "libtiff", "libLerc"}) {
    SCOPED_TRACE(library);
    EXPECT_THAT(maps, Not(HasSubstr(library)));
  }
}

}  // namespace
}  // namespace pm

// The stand-in file manager of the D-Bus tests (fake_file_manager, given as
// PM_FAKE_FILE_MANAGER), and the wait for what it records.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace pm::test {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits up to five seconds for `p` to hold exactly `want`.
inline std::string wait_for(const std::filesystem::path& p, const std::string& want) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = read_all(p);
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// The stand-in file manager, serving while the object lives; it writes each
// call it takes to `record`.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::filesystem::path& record) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string rec = record.string();
    char* argv[] = {const_cast<char*>(PM_FAKE_FILE_MANAGER), const_cast<char*>("serve"), const_cast<char*>(rec.c_str()),
                    nullptr};
    EXPECT_EQ(posix_spawn(&pid_, PM_FAKE_FILE_MANAGER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[16] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);  // "ready" once the name is owned
    ::close(out[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ready\n");
  }
  ~FakeFileManager() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

 private:
  pid_t pid_ = 0;
};

}  // namespace pm::test

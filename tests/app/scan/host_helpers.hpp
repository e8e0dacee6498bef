// Drives pm-host over its stdio transport line by line, so a test can wait
// for events before it sends the next command.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace pm::test {

class Host {
 public:
  // Starts pm-host with HOME and every XDG folder below `home`, and the
  // "NAME=value" entries of `extra_env` in its environment.
  explicit Host(const std::filesystem::path& home, const std::vector<std::string>& extra_env = {});
  ~Host();  // closes its input (which cancels jobs) and waits for the exit

  // Sends one command and waits for its reply; events seen meanwhile are kept.
  Json call(const std::string& cmd, const Json& args = Json::object());
  // Sends `args_text` as the arguments verbatim (any bytes, numbers no Json
  // holds) and waits for the reply to it, or to the line if it does not parse.
  Json call_raw(const std::string& cmd, const std::string& args_text);
  // Waits until an event named `name` arrives (or the timeout passes); gives
  // its payload.
  std::optional<Json> wait_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(120));
  // Every line received so far, with the time it arrived.
  struct Line {
    Json json;
    std::chrono::steady_clock::time_point at;
  };
  const std::vector<Line>& lines() const { return lines_; }
  int finish();  // closes input, waits, gives the exit code
  // Ends the host at once with SIGKILL, as a crash would, and waits for it.
  void kill();

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<Line> lines_;
  std::size_t seen_ = 0;  // lines already searched by wait_event
  int next_id_ = 1;
  int exit_code_ = -1;
};

// pm-host --http over the same folders as Host: serves thumbnails as the
// window does. One at a time per home: hosts sharing a data folder would
// wait on each other's locks.
class HttpHost {
 public:
  explicit HttpHost(const std::filesystem::path& home);
  ~HttpHost();  // closes its input (which ends the host) and waits for the exit
  // GET `path` with the session's cookie: the status (0 without an answer)
  // and the body.
  std::pair<int, std::string> get(const std::string& path);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::string token_;
};

// Every regular file below `root` with its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> tree_state(const std::filesystem::path& root);

}  // namespace pm::test

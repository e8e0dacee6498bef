/*
 * Runs the host program as a child process and talks to it through pipes, one JSON value per line.
 * Requests go out with increasing ids, and read_line appends each answer or event to lines_, which
 * only grows. The calls and wait_event both search that list, so an event that arrives while a
 * reply is awaited is still found later. Closing the input pipe comes before waiting for the exit,
 * because end of input is what makes the host stop.
 */
#include "host_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace pm::test {
namespace {

// Starts pm-host with `arg` (none when empty), HOME and every XDG folder
// below `home` and `extra_env` added; its input and output through pipes.
void spawn_host(const std::filesystem::path& home, const char* arg, pid_t& pid, int& in_fd, int& out_fd,
                const std::vector<std::string>& extra_env = {}) {
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. With its own copy of
  // in[1] it would never see end of input; the dup2 copies at 0 and 1 do survive the exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // Dropping the inherited entries leaves one value per name, and lets extra_env set an XDG
    // variable not set below.
    if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  for (const char* k : {"DATA", "STATE", "CACHE", "CONFIG"})
    env.push_back(std::string("XDG_") + k + "_HOME=" + (home / k).string());
  for (const auto& v : extra_env) env.push_back(v);
  // These pointers reach into the strings of env, so env must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(PM_HOST_PATH), const_cast<char*>(arg), nullptr};
  if (arg == nullptr || *arg == 0) argv[1] = nullptr;
  (void)posix_spawn(&pid, PM_HOST_PATH, &fa, nullptr, argv, envp.data());
  // The parent must give up out[1] as well, or reading out[0] would not end when the host exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
}

}  // namespace

Host::Host(const std::filesystem::path& home, const std::vector<std::string>& extra_env) {
  spawn_host(home, nullptr, pid_, in_, out_, extra_env);
}

void Host::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Death by a signal is given as a shell does: SIGKILL, 9, becomes 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

HttpHost::HttpHost(const std::filesystem::path& home) {
  int out = -1;
  spawn_host(home, "--http", pid_, in_, out);
  if (out < 0) return;
  // The first line names the port and the token.
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  // If the line does not parse, port_ stays 0 and get answers with status 0.
  if (auto first = parse_json(line); first && first->is_object()) {
    port_ = first->value("port", 0);
    token_ = first->value("token", std::string());
  }
}

HttpHost::~HttpHost() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::pair<int, std::string> HttpHost::get(const std::string& path) {
  if (port_ == 0) return {0, {}};
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  auto res = client.Get(path.c_str(), {{"Cookie", "pm_token=" + token_}});
  if (!res) return {0, {}};
  return {res->status, res->body};
}

Host::~Host() { (void)finish(); }

int Host::finish() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  // Reading to the end keeps the host from blocking on a full pipe while it shuts down. The 60
  // seconds start anew for each line.
  if (out_ >= 0) {
    while (read_line(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
    }
    ::close(out_);
    out_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  return exit_code_;
}

// Takes one line per call and keeps the rest: after "a\nb\nc" arrives, two calls return without
// polling and "c" waits for its newline. A buffered line counts even past the deadline.
bool Host::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      auto parsed = parse_json(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      // A line that is not JSON is kept as null, hence the is_object checks in the searches.
      lines_.push_back({parsed ? *parsed : Json(), std::chrono::steady_clock::now()});
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Json Host::call(const std::string& cmd, const Json& args) {
  const int id = next_id_++;
  Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  const std::string line = dump_json(req) + "\n";
  (void)!::write(in_, line.data(), line.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Starting at the first line is fine because ids never repeat within a Host.
  for (std::size_t i = 0;; ++i) {
    while (i >= lines_.size())
      if (!read_line(deadline)) return Json{{"err", "no reply"}};
    const auto& j = lines_[i].json;
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
}

Json Host::call_raw(const std::string& cmd, const std::string& args_text) {
  const int id = next_id_++;
  const std::string line = fmt::format("{{\"id\":{},\"cmd\":{},\"args\":{}}}\n", id, dump_json(Json(cmd)), args_text);
  // A reply with a null id matches any request, so lines received before this one are left out.
  const std::size_t from = lines_.size();
  (void)!::write(in_, line.data(), line.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t i = from;; ++i) {
    while (i >= lines_.size())
      if (!read_line(deadline)) return Json{{"err", "no reply"}};
    const auto& j = lines_[i].json;
    if (!j.is_object() || !j.contains("id")) continue;
    if (j["id"] == id || (j["id"].is_null() && !j.contains("event"))) return j;
  }
}

std::optional<Json> Host::wait_event(const std::string& name, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Every line looked at is used up, matching or not, so waiting twice for one name gives two
    // successive events.
    while (seen_ < lines_.size()) {
      const auto& j = lines_[seen_++].json;
      if (j.is_object() && j.contains("event") && j["event"] == name) return j["payload"];
    }
    if (!read_line(deadline)) return std::nullopt;
  }
}

std::map<std::string, std::pair<std::string, std::int64_t>> tree_state(const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself, so links are listed with empty bytes, as folders are.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string bytes;
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      bytes = ss.str();
    }
    out[e.path().string()] = {bytes, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec};
  }
  return out;
}

}  // namespace pm::test

// A stand-in for the AI command-line client, so no test runs the real one or
// reaches the network. Copied as `claude` into a test folder, it reads the
// scenario file "scenario.json" beside itself, records what it was given in
// "record-{n}.json" there (n counts the calls from 0: arguments, input,
// environment, working folder, pid) and acts out step n of the scenario (the
// last step again when there are fewer).
//
// A step, every key optional:
//   "version"        text printed for the single argument --version
//   "read_input"     false: never read standard input (default true)
//   "stdout", "stderr"          text written as it is
//   "stdout_hex", "stderr_hex"  bytes written after the text (invalid UTF-8)
//   "stdout_fill"    that many bytes of 'x' after the rest
//   "nested_line"    one line of that many '[' and as many ']'
//   "link_to"        a link "outside" made in the working folder to this path
//   "helper_ms"      a helper in the same process group that keeps standard
//                    output and error open this long; its pid goes to
//                    "helper.pid"
//   "sleep_ms"       wait this long before ending
//   "exit"           exit code (default 0)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string read_stdin() {
  std::string all;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto dir = self.parent_path();
  const auto scenario = nlohmann::json::parse(read_file(dir / "scenario.json"), nullptr, false);
  if (scenario.is_discarded()) return 99;

  int call = 0;
  if (auto text = read_file(dir / "calls"); !text.empty()) call = std::stoi(text);
  write_file(dir / "calls", std::to_string(call + 1));
  const auto& steps = scenario.at("steps");
  const auto& step = steps.at(std::min<std::size_t>(call, steps.size() - 1));

  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) record["env"].push_back(*e);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = ::getpid();
  record["pgid"] = ::getpgid(0);
  record["sigpipe_default"] = [] {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
  }();
  int open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_fds;
  }
  record["open_fds"] = open_fds - 1;  // less the iterator's own

  if (argc == 2 && std::string(argv[1]) == "--version") {
    write_file(dir / ("record-" + std::to_string(call) + ".json"), record.dump());
    write_all(1, step.value("version", std::string("1.0.0 (Claude Code)\n")));
    return step.value("exit", 0);
  }

  const bool read_input = step.value("read_input", true);
  record["input"] = read_input ? read_stdin() : std::string();
  write_file(dir / ("record-" + std::to_string(call) + ".json"),
             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  if (step.contains("link_to"))
    std::filesystem::create_directory_symlink(step["link_to"].get<std::string>(), "outside");

  if (step.contains("helper_ms")) {
    const int ms = step["helper_ms"];
    const pid_t helper = ::fork();
    if (helper == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(0);
    }
    write_file(dir / "helper.pid", std::to_string(helper));
  }

  write_all(1, step.value("stdout", std::string()) + from_hex(step.value("stdout_hex", std::string())));
  write_all(2, step.value("stderr", std::string()) + from_hex(step.value("stderr_hex", std::string())));
  if (step.contains("stdout_fill")) {
    const std::size_t total = step["stdout_fill"];
    const std::string chunk(65536, 'x');
    for (std::size_t done = 0; done < total; done += chunk.size())
      write_all(1, chunk.substr(0, std::min(chunk.size(), total - done)));
  }
  if (step.contains("nested_line")) {
    const std::size_t n = step["nested_line"];
    write_all(1, std::string(n, '[') + std::string(n, ']') + "\n");
  }
  if (step.contains("sleep_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  return step.value("exit", 0);
}

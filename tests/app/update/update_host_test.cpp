/*
 * Starts a real copy of the host executable as a child process and drives its updater over HTTP:
 * check, refused installs, a good install, the swap of files and the restart. The fixture plays
 * the release site over HTTPS, while CopiedHost owns the process, its pipes and the current port
 * and cookie. SetUp has to finish before a CopiedHost is built, because the child's arguments name
 * the server, the key and the certificate file. A test changes what is on offer by assigning
 * release_ and then running the check again.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <string>

#include "core/base/json.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/release_signing.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves this declaration to the program; the child is given the test's own environment
// through it.
extern char** environ;

namespace pm::app {
namespace {

using ::testing::HasSubstr;

// Reads in binary mode up to the end; a file that cannot be opened gives an empty string, not an
// error.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of pm-host in its own folder, serving --http with the update
// settings pointed at the test's server; it reads one port line per start.
class CopiedHost {
 public:
  CopiedHost(const std::filesystem::path& exe, const std::vector<std::string>& update_args) {
    std::vector<std::string> args = {exe.string(), "--http"};
    args.insert(args.end(), update_args.begin(), update_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 below
    // lose the flag and stay open as 0 and 1. If the child inherited in[1], closing stdin_ would
    // not give it an end of input, and the destructor would wait forever.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    // The child now has its own copies, so the parent gives up the child's ends next. With out[1]
    // still open here, read_port_line would block instead of seeing the end of the output when the
    // child dies.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    read_port_line();
  }
  // End of input is what tells the host to quit, so stdin_ is closed before the wait. stdout_
  // stays open until the process is gone, so late output does not hit a broken pipe. A signal or a
  // non-zero exit code fails the test.
  ~CopiedHost() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Reads the next port line; false when the output ended first.
  bool read_port_line() {
    // Reading single bytes stops exactly at the line feed, so a later port line stays in the pipe
    // for the next call. Output that ends early leaves text that does not parse as an object,
    // hence false.
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    auto json = parse_json(line);
    if (!json || !json->is_object()) return false;
    port_ = json->value("port", 0);
    const std::string token = json->value("token", std::string());
    httplib::Client client("127.0.0.1", port_);
    // The token must get an answer here, of whatever status; the cookie is then built from the
    // token, not read from the reply. After a restart this replaces both the port and the cookie.
    auto r = client.Get(("/?token=" + token).c_str());
    if (!r) return false;
    cookie_ = "pm_token=" + token;
    return true;
  }
  int port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  // The file the host's process runs now.
  std::filesystem::path running_file() const {
    // The kernel's link follows the file itself and not the path it was started from, so it shows
    // the new name after a rename.
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe");
  }
  // One call through /invoke: the reply envelope.
  Json invoke(const std::string& cmd, const Json& args) {
    httplib::Client client("127.0.0.1", port_);
    // An install answers only when download and swap are over, so the wait is far longer than for
    // a plain command.
    client.set_read_timeout(120, 0);
    const httplib::Headers headers{{"Cookie", cookie_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    auto r = client.Post("/invoke", headers, dump_json(Json{{"cmd", cmd}, {"args", args}}), "application/json");
    // Transport and parse failures become an "err" envelope too, so callers only need to look for
    // "ok" or "err".
    if (!r) return Json{{"err", "no answer"}};
    return parse_json(r->body).value_or(Json{{"err", "bad answer"}});
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  std::string cookie_;
};

class UpdateHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok()) << "openssl could not make the test's authority";
    ASSERT_TRUE(key_.ok()) << "minisign could not make a key";
    auto& s = server_.server();
    s.Get("/releases/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(release_, "application/json");
    });
    s.Get("/pm-host-new", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(new_host_, "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
    std::filesystem::copy_file(PM_HOST_PATH, exe());
    // The new build differs from the installed one only by 13 bytes at its end, enough to tell the
    // two files apart after the swap.
    new_host_ = file_bytes(PM_HOST_PATH) + "a newer build";  // trailing bytes leave an ELF file runnable
  }
  std::filesystem::path exe() const { return bin_ / "pm-host"; }
  std::vector<std::string> update_args() const {
    return {"--update-endpoint", server_.url("/releases/latest.json"), "--update-key", key_.public_base64(),
            "--update-ca",       ca_.ca_file(),                        "--update-target", "test-linux"};
  }
  // Builds the release JSON with one platform entry: release("0.9.2", "test-linux", "c2ln") puts
  // the signature under platforms, test-linux, signature. The download address is the same for
  // every release.
  std::string release(const std::string& version, const std::string& platform, const std::string& signature) const {
    return dump_json(Json{{"version", version},
                          {"notes", "Faster"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms", {{platform, {{"url", server_.url("/pm-host-new")}, {"signature", signature}}}}}});
  }

  test::TestAuthority ca_;
  test::ReleaseKey key_;
  // Must stay below ca_, since members are built in order of declaration and this one takes ca_.
  test::HttpsServer server_{ca_};
  test::TempDir bin_;
  std::string release_;
  std::string new_host_;
};

// The running build is 0.9.1, so 0.9.2 is offered while 0.9.1 and 0.8.9 give a null "ok". The
// check passes the signature on as it stands; verifying it is left to the install.
TEST_F(UpdateHost, CheckAnswersANewerReleaseOnly) {
  CopiedHost host(exe(), update_args());
  const struct {
    const char* name;
    std::string release;
    bool available;
  } cases[] = {
      {"newer", release("0.9.2", "test-linux", "c2ln"), true},
      {"same", release("0.9.1", "test-linux", "c2ln"), false},
      {"older", release("0.8.9", "test-linux", "c2ln"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_ = c.release;
    const Json r = host.invoke("plugin:updater|check", Json::object());
    ASSERT_TRUE(r.contains("ok")) << dump_json(r);
    if (!c.available) {
      EXPECT_TRUE(r["ok"].is_null());
      continue;
    }
    EXPECT_EQ(r["ok"]["currentVersion"], "0.9.1");
    EXPECT_EQ(r["ok"]["version"], "0.9.2");
    EXPECT_EQ(r["ok"]["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(r["ok"]["body"], "Faster");
    EXPECT_EQ(r["ok"]["rawJson"]["platforms"]["test-linux"]["signature"], "c2ln");
    EXPECT_TRUE(r["ok"]["rid"].is_number_integer());
  }
  // A newer version without an entry for the configured target is an error, not "no update".
  release_ = release("0.9.2", "linux-somewhere-else", "c2ln");
  const Json missing = host.invoke("plugin:updater|check", Json::object());
  ASSERT_TRUE(missing.contains("err")) << dump_json(missing);
  EXPECT_THAT(missing["err"].get<std::string>(), HasSubstr("no entry for the platform \"test-linux\""));
}

TEST_F(UpdateHost, InstallsRestartsAndRunsTheNewVersion) {
  const std::string old_host = file_bytes(exe());
  CopiedHost host(exe(), update_args());

  // The page's event stream, read until two downloads have finished.
  std::string events;
  std::mutex mutex;
  std::thread reader([&, port = host.port(), cookie = host.cookie()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    c.Get("/events", httplib::Headers{{"Cookie", cookie}}, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      // An event may be split between two chunks, so the whole text is searched again each time.
      // Returning false ends the request, which lets join() return. The two ends come from the
      // second and third installs; the first is refused before it downloads.
      events.append(data, n);
      std::size_t finished = 0;
      for (std::size_t at = 0; (at = events.find("\"event\":\"Finished\"", at)) != std::string::npos; ++at) ++finished;
      return finished < 2;
    });
  });
  // Events before the stream is listening are lost: wait until it hears one.
  for (int i = 0; i < 100; ++i) {
    host.invoke("start_thumbnails", Json::object());
    std::lock_guard lock(mutex);
    if (events.find("thumb-progress") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Refusals first: the executable stays as it was. An older signed build
  // offered as newer is refused before anything is fetched or written.
  release_ = release("0.9.2", "test-linux", key_.sign(new_host_, false, "version:0.9.0"));
  Json check = host.invoke("plugin:updater|check", Json::object());
  ASSERT_TRUE(check.contains("ok") && check["ok"].is_object()) << dump_json(check);
  // The rid ties the install to the release found by the last check, so each new release_ needs a
  // check of its own.
  Json refused = host.invoke("plugin:updater|download_and_install", Json{{"rid", check["ok"]["rid"]}});
  ASSERT_TRUE(refused.contains("err")) << dump_json(refused);
  // The version compared here is the one signed along with the file, not the one the release JSON
  // claims.
  EXPECT_THAT(refused["err"].get<std::string>(), HasSubstr("signed as version 0.9.0, not the offered 0.9.2"));
  EXPECT_TRUE(file_bytes(exe()) == old_host);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin_.path()), {}), 1) << "only the executable";

  // The signed version fits this time, but the signature covers one byte more than the server
  // sends, so the refusal comes after the download.
  release_ = release("0.9.2", "test-linux", key_.sign(new_host_ + "x", false, "version:0.9.2"));
  check = host.invoke("plugin:updater|check", Json::object());
  ASSERT_TRUE(check.contains("ok") && check["ok"].is_object()) << dump_json(check);
  refused = host.invoke("plugin:updater|download_and_install", Json{{"rid", check["ok"]["rid"]}});
  ASSERT_TRUE(refused.contains("err")) << dump_json(refused);
  EXPECT_THAT(refused["err"].get<std::string>(), HasSubstr("does not match the file"));
  EXPECT_TRUE(file_bytes(exe()) == old_host);

  release_ = release("0.9.2", "test-linux", key_.sign(new_host_, false, "version:0.9.2"));
  check = host.invoke("plugin:updater|check", Json::object());
  ASSERT_TRUE(check.contains("ok") && check["ok"].is_object()) << dump_json(check);
  const Json installed = host.invoke("plugin:updater|download_and_install", Json{{"rid", check["ok"]["rid"]}});
  ASSERT_TRUE(installed.contains("ok")) << dump_json(installed);
  EXPECT_TRUE(file_bytes(exe()) == new_host_);
  EXPECT_TRUE(file_bytes(bin_ / "pm-host.previous") == old_host);
  EXPECT_TRUE(host.invoke("plugin:resources|close", Json{{"rid", check["ok"]["rid"]}}).contains("ok"));
  // From here on events is read without the mutex, which is only allowed once the reader has
  // ended.
  reader.join();

  // The good download's events: Started with the length, pieces adding up
  // to it, then Finished.
  std::vector<Json> seen;
  const std::string head = "event: update-download\ndata: ";
  for (std::size_t at = 0; (at = events.find(head, at)) != std::string::npos;) {
    at += head.size();
    auto e = parse_json(events.substr(at, events.find('\n', at) - at));
    ASSERT_TRUE(e);
    // The refused download sent events as well, under its own rid; without this filter its pieces
    // would be added to the sum.
    if ((*e)["rid"] == check["ok"]["rid"]) seen.push_back(*e);
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front()["event"], "Started");
  EXPECT_EQ(seen.front()["data"]["contentLength"], new_host_.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["event"], "Progress");
    sum += seen[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, new_host_.size());
  EXPECT_EQ(seen.back()["event"], "Finished");
  // The old file keeps running, under its new name, until the restart.
  EXPECT_EQ(host.running_file(), bin_ / "pm-host.previous");

  const Json restarted = host.invoke("plugin:process|restart", Json::object());
  EXPECT_TRUE(restarted.contains("ok")) << dump_json(restarted);
  // The same process, now running the new file, prints a new port line.
  ASSERT_TRUE(host.read_port_line());
  EXPECT_NE(host.port(), 0);
  EXPECT_EQ(host.invoke("ping", Json::object())["ok"], "pong");
  EXPECT_EQ(host.running_file(), exe());
}

}  // namespace
}  // namespace pm::app

// The loopback host as a browser meets it: a real pm-host --http process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/temp.hpp"

extern char** environ;

namespace pm::app {
namespace {

using ::testing::HasSubstr;

// One running host process per object. The constructor starts it and blocks until its first output
// line, a JSON object with the port and the token; the destructor ends it and checks that it
// exited cleanly. If that line cannot be parsed, the port stays 0 and the token empty, and the
// test is marked as failed.
class Host {
 public:
  Host() {
    // Each host its own home: two hosts sharing one data folder would wait on
    // each other's locks. The pipes are close-on-exec so a second host never
    // holds the first one's input open.
    const std::string home = home_.path().string();
    std::vector<std::string> vars = {"HOME=" + home};
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
    {
      std::filesystem::create_directories(home_ / name);
      vars.push_back(std::string(name) + "=" + (home_ / name).string());
    }
    // Copies the rest of the environment but leaves out HOME and all XDG_ variables, so the values
    // set above are the only ones the host sees.
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_")) vars.emplace_back(v);
    }
    // Points into the strings in vars, so vars must not grow or change from here until the spawn.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made at 0 and 1 do not inherit close-on-exec, so the host keeps these two while
    // the original descriptors close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(PM_HOST_PATH), const_cast<char*>("--http"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, PM_HOST_PATH, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Reads byte by byte and stops at the newline. This process has already closed its own copy of
    // the write end, so a host that dies before printing gives end of file here instead of an
    // endless wait.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto first = parse_json(line);
    EXPECT_TRUE(first) << line;
    if (first) {
      port_ = first->value("port", 0);
      token_ = first->value("token", std::string());
    }
  }
  ~Host() {
    ::close(stdin_);  // end of input ends the host
    // The wait has no time limit, so a host that ignored the end of its input would hang here. The
    // temporary home is a member and is removed only after this body, when the host is gone.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Name and port together, as a browser puts them in the Host header; origin() adds the scheme to
  // the same text.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::string cookie() const { return "pm_token=" + token_; }

 private:
  test::TempDir home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST(HttpHost, PortLineCarriesAFreshTokenOfSixtyFourHexDigits) {
  // Both run at the same time, so this also shows that two hosts with separate homes do not block
  // each other.
  Host a, b;
  EXPECT_GT(a.port(), 0);
  EXPECT_EQ(a.token().size(), 64u);
  EXPECT_EQ(a.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.token(), b.token());
}

TEST(HttpHost, TokenBecomesAStrictHttpOnlyCookie) {
  Host h;
  httplib::Client c("127.0.0.1", h.port());
  auto wrong = c.Get(("/?token=" + std::string(64, '0')).c_str());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto right = c.Get(("/?token=" + h.token()).c_str());
  ASSERT_TRUE(right);
  // The client does not follow redirects by default, so the test sees the 303 itself and the
  // cookie it sets.
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, HasSubstr("pm_token=" + h.token()));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
}

TEST(HttpHost, RefusesRequestsWithoutTheRightTokenHostOrOrigin) {
  Host h;
  const std::string ping = R"({"cmd":"ping","args":{}})";
  // As long as a real token and made of valid hex digits, so only a comparison with the real value
  // can refuse it.
  const std::string other_token = "pm_token=" + std::string(64, 'a');
  const struct {
    const char* name;
    const char* method;
    std::string path, host, cookie, origin, type;
    int status;
  } cases[] = {
      {"page without cookie", "GET", "/", h.host(), "", "", "", 403},
      {"page with wrong cookie", "GET", "/", h.host(), other_token, "", "", 403},
      {"page, foreign host", "GET", "/", "evil.example:" + std::to_string(h.port()), h.cookie(), "", "", 403},
      {"page, right port on another name", "GET", "/", "127.0.0.2:" + std::to_string(h.port()), h.cookie(), "", "", 403},
      {"page with cookie", "GET", "/", h.host(), h.cookie(), "", "", 200},
      {"page on localhost", "GET", "/", "localhost:" + std::to_string(h.port()), h.cookie(), "", "", 200},
      {"index by name", "GET", "/index.html", h.host(), h.cookie(), "", "", 200},
      {"not in the table", "GET", "/assets/none.js", h.host(), h.cookie(), "", "", 404},
      {"no climbing out", "GET", "/assets/../index.html", h.host(), h.cookie(), "", "", 404},
      {"thumb without cookie", "GET", "/thumb/1", h.host(), "", "", "", 403},
      {"events without cookie", "GET", "/events", h.host(), "", "", "", 403},
      {"invoke without cookie", "POST", "/invoke", h.host(), "", h.origin(), "application/json", 403},
      {"invoke, wrong cookie", "POST", "/invoke", h.host(), other_token, h.origin(), "application/json", 403},
      {"invoke, foreign origin", "POST", "/invoke", h.host(), h.cookie(), "http://evil.example", "application/json", 403},
      {"invoke, other port", "POST", "/invoke", h.host(), h.cookie(), "http://127.0.0.1:1", "application/json", 403},
      {"invoke, no origin", "POST", "/invoke", h.host(), h.cookie(), "", "application/json", 403},
      {"invoke, form type", "POST", "/invoke", h.host(), h.cookie(), h.origin(), "text/plain", 415},
      {"invoke, foreign host", "POST", "/invoke", "evil.example", h.cookie(), h.origin(), "application/json", 403},
      {"invoke allowed", "POST", "/invoke", h.host(), h.cookie(), h.origin(), "application/json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection goes to the loopback address in every case; only the Host header claims
    // another name. A new client per case keeps one connection from affecting the next.
    httplib::Client client("127.0.0.1", h.port());
    httplib::Headers headers{{"Host", c.host}};
    // An empty string in the table means that the header is not sent at all, which differs from
    // sending it blank.
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto res = std::string(c.method) == "GET" ? client.Get(c.path.c_str(), headers)
                                              : client.Post(c.path.c_str(), headers, ping, c.type.c_str());
    // False only when no response came back; a refusal such as 403 still counts as a result.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Checked on refusals and successes alike: without this header a browser does not let a page
    // from another origin read the answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    if (c.status == 200) {
      EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'self'"));
    }
  }
}

TEST(HttpHost, InvokeAnswersTheExactEnvelopes) {
  Host h;
  // Two kinds of failure are kept apart. A malformed request gets 400, while a well-formed one
  // whose command fails gets 200 with an "err" envelope, as with the unknown command and the
  // repeated key. An empty reply means that only the start of the text is checked, because the
  // rest comes from the JSON parser.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"a command", R"({"cmd":"ping","args":{}})", 200, R"({"ok":"pong"})"},
      {"no args", R"({"cmd":"ping"})", 200, R"({"ok":"pong"})"},
      {"unknown command", R"({"cmd":"no_such","args":{}})", 200, R"({"err":"Command no_such not found"})"},
      {"not JSON", "{", 400, ""},
      {"not an object", "[1]", 400, R"({"err":"invalid request: not a JSON object"})"},
      {"cmd not text", R"({"cmd":1})", 400, R"({"err":"invalid request: \"cmd\" must be a string"})"},
      {"args not object", R"({"cmd":"ping","args":[]})", 400, R"({"err":"invalid request: \"args\" must be an object"})"},
      {"a key repeated inside a record", R"({"cmd":"save_decision","args":{"decision":{"group_id":1,"group_id":2}}})",
       200,
       R"({"err":"invalid args `decision` for command `save_decision`: the key \"group_id\" is given twice"})"},
  };
  httplib::Client client("127.0.0.1", h.port());
  const httplib::Headers headers{{"Cookie", h.cookie()}, {"Origin", h.origin()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/invoke", headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.reply.empty()) EXPECT_EQ(res->body, c.reply);
    else EXPECT_THAT(res->body, HasSubstr(R"({"err":"invalid JSON: )"));
  }
  // Over 16 MiB is refused before it reaches the bridge.
  auto big = client.Post("/invoke", headers, std::string((16u << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  // The body is 16,777,217 blanks, one byte over the limit. It is not valid JSON either, so 413
  // instead of 400 shows that the size is checked first.
  EXPECT_EQ(big->status, 413);
}

TEST(HttpHost, EventsArriveAsNamedServerSentEvents) {
  Host h;
  std::string seen;
  std::mutex mutex;
  std::atomic<bool> done{false};
  // Needs its own thread because Get on an event stream blocks while the stream stays open.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", h.port());
    // Ends the request after 20 seconds without data, so a silent stream cannot keep join()
    // waiting forever.
    c.set_read_timeout(20, 0);
    c.Get("/events", httplib::Headers{{"Cookie", h.cookie()}}, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      seen.append(data, n);
      // Returning false ends the request. The search covers everything received so far, since a
      // chunk may end in the middle of the name.
      return seen.find("thumb-progress") == std::string::npos;
    });
    done = true;
  });
  httplib::Client client("127.0.0.1", h.port());
  const httplib::Headers headers{{"Cookie", h.cookie()}, {"Origin", h.origin()}};
  // Repeats the command because the first events may be sent before the reader is connected. It
  // gives up after 100 rounds, about ten seconds of sleeping.
  for (int i = 0; i < 100 && !done; ++i) {
    auto res = client.Post("/invoke", headers, R"({"cmd":"start_thumbnails","args":{}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":null})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After the join no other thread touches seen, so it can be read without the mutex.
  reader.join();
  // The event name, its data and the closing blank line form one record; both counts are 0 because
  // this host starts with a fresh, empty home.
  EXPECT_THAT(seen, HasSubstr("event: thumb-progress\ndata: {\"done\":0,\"total\":0}\n\n"));
}

}  // namespace
}  // namespace pm::app

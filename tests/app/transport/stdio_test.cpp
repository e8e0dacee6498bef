/*
 * Drives the line-based host protocol, in which one JSON request per line goes in and replies and
 * events come out as lines. Most tests call serve, which runs the host loop in this process
 * between two pipes: one thread feeds the input, another collects the output, and the loop returns
 * after the input has ended. The command tables are small ones made for the tests, with bodies
 * that answer, fail, throw or emit events. The last test starts the real binary and talks to it
 * through its standard streams.
 */
#include "app/transport/stdio.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/jobs/analysis.hpp"
#include "app/state.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/temp.hpp"
#include "core/base/text.hpp"

// Passed on unchanged to the real host in the last test.
extern char** environ;

namespace pm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A final line feed does not add an empty line, but blank lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    // Without a further line feed lf is npos, and the huge length is cut to what is left.
    out.push_back(text.substr(pos, lf - pos));
    // Needed for a last line without a line feed: npos + 1 wraps to 0, and the loop would start
    // again from the beginning.
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A pipe may take only part of the text at a time, so the rest is offered again until nothing is
// left. An error ends the writing without a report.
void write_all_to(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Serves `input` in this process with `make_table`'s commands; returns the
// output lines and the exit status.
struct Served {
  std::vector<std::string> lines;
  int status = -1;
};
using MakeTable = std::function<CommandTable(EventSink&)>;

CommandTable ping_only(EventSink&) {
  CommandTable t;
  t.add("ping", Mode::sync, [](Call&) -> Result<Json> { return Json("pong"); });
  return t;
}

// By default only ping is known. prepare, if given, runs after the bridge exists and before the
// first request is read, which is the moment to register an app state.
Served serve(const std::string& input, const MakeTable& make_table = ping_only,
             const std::function<void(Bridge&)>& prepare = {}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  Served served;
  // Lives outside the block, whose end joins the reader thread. Only after that is the text
  // complete and free to be read.
  std::string text;
  {
    // Must run beside the host loop, or a long output would fill the pipe and block the loop. It
    // ends when out[1] is closed, so that has to happen before the block's end waits for this
    // thread.
    std::jthread reader([&] { text = read_all(out[0]); });
    // Input can be far larger than a pipe holds, as in the test with the overlong line, so it is
    // written while the loop reads.
    std::jthread writer([&] {
      write_all_to(in[1], input);
      ::close(in[1]);
    });
    LineWriter writer_out(out[1]);
    // The same writer serves as the event sink and as the one for replies, so both kinds of lines
    // pass through one object. It is declared first because the bridge and the table's commands
    // refer to it until they are destroyed.
    Bridge bridge(&writer_out, nullptr, make_table(writer_out), 4);
    if (prepare) prepare(bridge);
    served.status = serve_stdio(in[0], writer_out, bridge);
    ::close(out[1]);
  }
  ::close(in[0]);
  ::close(out[0]);
  served.lines = split_lines(text);
  return served;
}

CommandTable test_commands(EventSink& events) {
  CommandTable t = ping_only(events);
  t.add("echo", Mode::sync, [](Call& c) -> Result<Json> {
    // Three outcomes: a value that is not an integer gives an error, a missing or null x gives an
    // empty object, and a number comes back as it is.
    auto x = c.args().opt_int64("x");
    if (!x) return fail(x.error());
    return *x ? Json(**x) : Json::object();
  });
  t.add("pair", Mode::sync, [](Call& c) -> Result<Json> {
    // Returns only the member a of the record, which is enough to show that a record with a
    // repeated key is refused before this function's answer counts.
    return c.args().record<Json>("p", [](const Json& v) -> Result<Json> { return v.value("a", Json()); });
  });
  t.add("fail", Mode::sync, [](Call&) -> Result<Json> { return fail("not_now: try later"); });
  t.add("throw", Mode::sync, [](Call&) -> Result<Json> {
    return Json::parse("{");  // a library exception escaping a body
  });
  // Emits its n events from an asynchronous command, so they can fall between the replies to other
  // requests. Its own reply follows the last event.
  t.add("burst", Mode::async, [&events](Call& c) -> Result<Json> {
    auto n = c.args().uint64("n");
    if (!n) return fail(n.error());
    for (std::uint64_t i = 0; i < *n; ++i) events.emit("tick", {{"i", i}});
    return Json(nullptr);
  });
  return t;
}

TEST(StdioHost, RequestsAndReplies) {
  // Replies are compared as whole texts, so the order of keys and the wording of errors are part
  // of what is fixed here.
  const struct { const char* name; std::string in; std::string out; } cases[] = {
      {"ping", R"({"id":1,"cmd":"ping"})", R"({"id":1,"ok":"pong"})"},
      {"ping with args", R"({"id":2,"cmd":"ping","args":{"x":1}})", R"({"id":2,"ok":"pong"})"},
      {"null args", R"({"id":3,"cmd":"echo","args":null})", R"({"id":3,"ok":{}})"},
      {"argument read", R"({"cmd":"echo","id":4,"args":{"b":1,"x":2}})", R"({"id":4,"ok":2})"},
      {"argument refused", R"({"cmd":"echo","id":4,"args":{"x":2.5}})",
       R"({"id":4,"err":"invalid args `x` for command `echo`: expected an integer, found number 2.5"})"},
      {"text id and no args", R"({"id":"x","cmd":"echo"})", R"({"id":"x","ok":{}})"},
      {"no id", R"({"cmd":"ping"})", R"({"id":null,"ok":"pong"})"},
      {"carriage return ignored", "{\"id\":5,\"cmd\":\"ping\"}\r", R"({"id":5,"ok":"pong"})"},
      {"error text unchanged", R"({"id":6,"cmd":"fail"})", R"({"id":6,"err":"not_now: try later"})"},
      {"exception becomes an error", R"({"id":7,"cmd":"throw"})",
       R"({"id":7,"err":"internal_error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
      {"unknown command", R"({"id":8,"cmd":"nope"})", R"({"id":8,"err":"Command nope not found"})"},
      {"command names are exact", R"({"id":9,"cmd":"PING"})", R"({"id":9,"err":"Command PING not found"})"},
      {"not an object", "[1,2]", R"({"id":null,"err":"invalid request: not a JSON object"})"},
      {"cmd missing", R"({"id":10})", R"({"id":10,"err":"invalid request: \"cmd\" must be a string"})"},
      {"cmd not text", R"({"id":11,"cmd":5})", R"({"id":11,"err":"invalid request: \"cmd\" must be a string"})"},
      {"args not an object", R"({"id":12,"cmd":"ping","args":[1]})",
       R"({"id":12,"err":"invalid request: \"args\" must be an object"})"},
      {"a record argument", R"({"id":13,"cmd":"pair","args":{"p":{"a":1,"b":2}}})", R"({"id":13,"ok":1})"},
      {"a key repeated inside a record", R"({"id":14,"cmd":"pair","args":{"p":{"a":1,"a":2}}})",
       R"({"id":14,"err":"invalid args `p` for command `pair`: the key \"a\" is given twice"})"},
      {"a repeated plain argument keeps the last", R"({"id":15,"cmd":"echo","args":{"x":1,"x":2}})",
       R"({"id":15,"ok":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line feed is added here, so the case with the carriage return ends in "\r\n".
    auto served = serve(c.in + "\n", test_commands);
    EXPECT_EQ(served.status, 0);
    EXPECT_THAT(served.lines, ElementsAre(c.out));
  }
}

TEST(StdioHost, BadJsonIsAnsweredAndServingGoesOn) {
  // Blank lines are skipped; invalid UTF-8 is not JSON; the last line has no line feed.
  auto served = serve("{bad\n\n   \n{\"id\":1,\"cmd\":\"ping\",\"args\":{\"p\":\"a\xff\"}}\n{\"id\":2,\"cmd\":\"ping\"}");
  // Five lines go in: two are blank and get no answer, two are refused and the last one is
  // answered.
  ASSERT_EQ(served.lines.size(), 3u);
  EXPECT_THAT(served.lines[0], StartsWith(R"({"id":null,"err":"invalid JSON: )"));
  EXPECT_THAT(served.lines[1], StartsWith(R"({"id":null,"err":"invalid JSON: )"));
  // The error may quote the offending input, but the reply has to stay valid UTF-8 even when the
  // request was not.
  EXPECT_TRUE(text::is_valid_utf8(served.lines[1]));
  EXPECT_EQ(served.lines[2], R"({"id":2,"ok":"pong"})");
}

TEST(StdioHost, SyncRepliesKeepArrivalOrder) {
  std::string in, want;
  for (int i = 0; i < 300; ++i) {
    // Mixes three kinds of request: 3, 10 and 17 are not JSON, 5 names an unknown command and 6 is
    // a plain echo.
    if (i % 7 == 3) {
      in += "oops\n";
      continue;
    }
    in += R"({"id":)" + std::to_string(i) + (i % 5 ? R"(,"cmd":"echo"})" : R"(,"cmd":"nope"})") + "\n";
  }
  auto served = serve(in, test_commands);
  ASSERT_EQ(served.lines.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Tested first because the kinds overlap: 10 is divisible by 5 as well, but its line was never
    // a request for an unknown command.
    if (i % 7 == 3) EXPECT_THAT(served.lines[i], StartsWith(R"({"id":null,"err":"invalid JSON)"));
    else if (i % 5 == 0) EXPECT_EQ(served.lines[i], R"({"id":)" + std::to_string(i) + R"(,"err":"Command nope not found"})");
    else EXPECT_EQ(served.lines[i], R"({"id":)" + std::to_string(i) + R"(,"ok":{}})");
  }
}

TEST(StdioHost, EventsAndRepliesNeverShareALine) {
  std::string in;
  for (int i = 0; i < 4; ++i) in += R"({"id":100,"cmd":"burst","args":{"n":500}})" "\n";
  for (int i = 0; i < 200; ++i) in += R"({"id":1,"cmd":"ping"})" "\n";
  auto served = serve(in, test_commands);
  int ticks = 0, pongs = 0, bursts = 0;
  for (const auto& line : served.lines) {
    auto v = parse_json(line);
    // Two outputs mixed within one line would not parse, so this is the actual check for whole
    // lines.
    ASSERT_TRUE(v) << line;
    if (v->contains("event")) {
      EXPECT_EQ((*v)["event"], "tick");
      EXPECT_TRUE((*v)["payload"].contains("i"));
      ++ticks;
    } else if ((*v)["id"] == 100) {
      ++bursts;
    } else {
      EXPECT_EQ((*v)["ok"], "pong");
      ++pongs;
    }
  }
  // Four bursts of 500 events each. The exact total also shows that asynchronous commands finish
  // and have their output written before the host loop is done.
  EXPECT_EQ(ticks, 2000);
  EXPECT_EQ(bursts, 4);
  EXPECT_EQ(pongs, 200);
}

TEST(StdioHost, EndOfInputAnswersWhatWasReadThenStopsJobs) {
  test::TempDir dir;
  // Set on the job's thread and read on this one, hence atomic.
  std::atomic<bool> job_stopped{false}, job_started{false};
  auto table = [&](EventSink& events) {
    CommandTable t = ping_only(events);
    t.add("start_job", Mode::sync, [](Call& c) -> Result<Json> {
      auto s = c.state();
      if (!s) return fail(s.error());
      auto started = start_analysis_job(c.app(), **s);
      if (!started) return fail(started.error());
      return Json(nullptr);
    });
    return t;
  };
  // The input ends while the job is still running, and this runner returns only when cancelled.
  // The test can therefore finish only if the end of input cancels the job.
  auto served = serve(R"({"id":1,"cmd":"start_job"})" "\n" R"({"id":2,"cmd":"ping"})" "\n", table, [&](Bridge& b) {
    AppState& s = b.app().manage(test::new_test_state(dir));
    s.set_analysis_runner([&](App&, AppState&, const AnalysisHandOver& h) {
      job_started = true;
      while (!h.cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      job_stopped = true;
    });
  });
  EXPECT_EQ(served.status, 0);
  // The exact list also shows that no further line follows the two replies.
  EXPECT_THAT(served.lines, ElementsAre(R"({"id":1,"ok":null})", R"({"id":2,"ok":"pong"})"));
  EXPECT_TRUE(job_started);
  EXPECT_TRUE(job_stopped);
}

TEST(StdioHost, OverlongLineIsRefusedWithoutKeepingIt) {
  // The letters alone exceed the limit, whatever the rest of the line adds.
  std::string in = R"({"id":1,"cmd":"echo","args":{"y":")" + std::string(kMaxRequestBytes + 10, 'a') + "\"}}\n";
  in += R"({"id":2,"cmd":"ping"})" "\n";
  auto served = serve(in, test_commands);
  // Compared by hand: a failure must not print 16 MiB.
  ASSERT_EQ(served.lines.size(), 2u);
  // The id is null although the line carries one, because a line over the limit is never parsed.
  // The next line must still be read from its proper start.
  EXPECT_TRUE(served.lines[0] == R"({"id":null,"err":"invalid request: line longer than 16 MiB"})")
      << served.lines[0].substr(0, 200);
  EXPECT_EQ(served.lines[1], R"({"id":2,"ok":"pong"})");
}

// The real binary, through pipes.
TEST(StdioHost, RealHostAnswersAndExitsAtEndOfInput) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // These pipes are made without close-on-exec, so the child has to close the parent's ends
  // itself. If it kept in[1], it would hold its own input open and never reach the end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(PM_HOST_PATH), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PM_HOST_PATH, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  const auto start = std::chrono::steady_clock::now();
  // Three short lines fit into the pipe at once, so no separate writer thread is needed before the
  // output is read.
  write_all_to(in[1], R"({"id":1,"cmd":"ping"})" "\n" "not json\n" R"({"id":2,"cmd":"missing"})" "\n");
  ::close(in[1]);
  // Returns when the host has closed its output, which it does by exiting after the end of its
  // input.
  const auto lines = split_lines(read_all(out[0]));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"ok":"pong"})");
  EXPECT_THAT(lines[1], StartsWith(R"({"id":null,"err":"invalid JSON: )"));
  EXPECT_EQ(lines[2], R"({"id":2,"err":"Command missing not found"})");
}

}  // namespace
}  // namespace pm::app

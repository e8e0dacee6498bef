/*
 * Starts real child processes and checks what they receive, what is captured from them, and that
 * they are gone afterwards. FakeAiClient plays the client: it takes a JSON list with one step per
 * call and records what each call saw, which the tests read once the call has returned. RunnerTest
 * drives spawn_ai_client alone, where a bad exit code is still a result. AskAiClientTest adds the
 * layer above, with its scratch folder, request texts and reading of the answer. Tests that
 * measure time allow kPrompt on top of the expected wait.
 */
#include "core/ai_names/runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/ai_names/request.hpp"
#include "platform/linux/process.hpp"
#include "tests/support/fake_ai.hpp"
#include "tests/support/temp.hpp"

namespace pm::ai_names {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;

// Generous for a loaded two-core machine; the prompt reaction itself is
// measured in a benchmark, not here.
constexpr auto kPrompt = std::chrono::seconds(5);

// Only listed names pass, matched in exact case, so "lang=x" is dropped. PATH is rebuilt and put
// last: the parent's folders, then the program's own, then the fixed ones, each added only if not
// yet present. For /x/bin/claude with PATH=/usr/bin/:/x/bin:/bin only /opt/homebrew/bin and
// /usr/local/bin are added, as the trailing slash does not make /usr/bin a new folder.
TEST(ChildEnvironment, PassedNamesAndRebuiltPath) {
  const struct {
    const char* name;
    std::vector<std::string> parent;
    // Only the folder part matters, and the file need not exist. PATH cannot express a folder that
    // holds ':', so in that row the variable is left out altogether.
    fs::path program;
    std::vector<std::string> child;
  } cases[] = {
      {"only listed names pass, in order, PATH last",
       {"SECRET=1", "LANG=C", "HOME=/h", "PATH=/a", "lang=x", "CLAUDE_CONFIG_DIR=/c"},
       "/opt/claude/bin/claude",
       {"LANG=C", "HOME=/h", "CLAUDE_CONFIG_DIR=/c",
        "PATH=/a:/opt/claude/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"}},
      {"folders already present are not added twice",
       {"PATH=/usr/bin/:/x/bin:/bin"},
       "/x/bin/claude",
       {"PATH=/usr/bin/:/x/bin:/bin:/opt/homebrew/bin:/usr/local/bin"}},
      {"the later PATH replaces the earlier", {"PATH=/first", "PATH=/second"}, "/usr/bin/claude",
       {"PATH=/second:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin"}},
      {"no PATH at all", {"USER=u"}, "/usr/local/bin/claude",
       {"USER=u", "PATH=/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"}},
      {"a folder holding ':' leaves the child without PATH", {"TMP=/t", "PATH=/a"},
       "/we:ird/claude", {"TMP=/t"}},
      {"a name that is not UTF-8 is skipped", {"\xFFHOME=/h", "HOME=/real"}, "/bin/claude",
       {"HOME=/real", "PATH=/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"}},
      {"values are kept as they are", {"LANG=de_DE.UTF-8=x", "TMPDIR="}, "/bin/claude",
       {"LANG=de_DE.UTF-8=x", "TMPDIR=", "PATH=/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_environment(c.parent, c.program), c.child);
  }
}

// Reads the process state from /proc. A missing entry means the process is gone, and a zombie
// (state Z) counts as ended too, since it only waits to be collected.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  // The command name stands in parentheses and may itself contain ')', so the last one marks its
  // end. In "12 (a) b) S 1" the state S is two characters after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Each test gets a fixture of its own with a new dir_, whereas the launcher is the program's real
// one, held by reference.
class RunnerTest : public ::testing::Test {
 protected:
  ProcessLauncher& launcher_ = platform::posix_process_launcher();
  test::TempDir dir_;

  // The 60 s default is far longer than a test that is not about time should need, so a time-out
  // there points to a hang.
  AiResult<AiClientOutput> run(const test::FakeAiClient& fake, std::string_view input = {},
                               std::chrono::nanoseconds timeout = std::chrono::seconds(60),
                               const CancelFlag* cancel = nullptr,
                               std::vector<std::string> args = {}) {
    // An existing folder is no error, so a test may call run several times.
    fs::create_directories(dir_ / "work");
    return spawn_ai_client(launcher_, fake.path(), args, dir_ / "work", input, timeout, cancel);
  }
};

// A step without instructions makes the child end well and write nothing; both outputs must then
// be empty.
TEST_F(RunnerTest, QuietChildSucceedsWithEmptyOutputs) {
  test::FakeAiClient fake(dir_ / "bin", json::array({json::object()}));
  auto out = run(fake);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes, "");
}

// Exit code 3 is not an error at this level. The call yields a result with success false and both
// outputs kept, because read_ai_outcome needs them to find the cause.
TEST_F(RunnerTest, ExitCodeOnlyClearsSuccess) {
  test::FakeAiClient fake(dir_ / "bin",
                          json::array({{{"stdout", "out"}, {"stderr", "err"}, {"exit", 3}}}));
  auto out = run(fake);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
}

TEST_F(RunnerTest, ChildGetsItsOwnGroupCleanDescriptorsAndOnlyPassedNames) {
  ::setenv("PM_SECRET_TOKEN", "do-not-pass", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  test::FakeAiClient fake(dir_ / "bin", json::array({json::object()}));
  // Spaces, quotes and empty strings would be changed by a shell; the record must show each
  // argument just as it was passed.
  const std::vector<std::string> args = {"-p", "", "two words", "{\"a\":1}", ""};
  // The application ignores SIGPIPE; its child must not inherit that.
  const auto before = ::signal(SIGPIPE, SIG_IGN);
  auto out = run(fake, "input bytes\n", std::chrono::seconds(60), nullptr, args);
  ::signal(SIGPIPE, before);
  ::unsetenv("PM_SECRET_TOKEN");
  ASSERT_TRUE(out) << out.error().message;
  const json record = fake.record(0);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["args"], json(args));
  EXPECT_EQ(record["input"], "input bytes\n");
  EXPECT_EQ(record["cwd"], (dir_ / "work").string());
  // A process whose group id equals its own id leads its group, so a signal to that group also
  // reaches helpers it started and spares the test itself.
  EXPECT_EQ(record["pgid"], record["pid"]);
  EXPECT_EQ(record["sigpipe_default"], true);
  // Standard input, output and error; a fourth would be a descriptor leaked from the parent.
  EXPECT_EQ(record["open_fds"], 3);
  // Taken after the run, while LANG is still set as the child saw it.
  const auto expected = child_environment(current_environment(), fake.path());
  // Order is left open here, as the ChildEnvironment test already fixes it.
  EXPECT_THAT(record["env"].get<std::vector<std::string>>(), UnorderedElementsAreArray(expected));
  for (const auto& e : record["env"]) EXPECT_THAT(e.get<std::string>(), ::testing::Not(HasSubstr("PM_SECRET")));
  EXPECT_THAT(record["env"].get<std::vector<std::string>>(), ::testing::Contains("LANG=C.UTF-8"));
}

TEST_F(RunnerTest, OutputStopsAtTheLimit) {
  test::FakeAiClient fake(dir_ / "bin", json::array({{{"stdout_fill", 9'000'000}}}));
  auto out = run(fake);
  ASSERT_TRUE(out) << out.error().message;
  // The child offers 9,000,000 bytes and the capture must end exactly at the limit. The success
  // flag is not checked, because the child may or may not die of a broken pipe when reading stops.
  EXPECT_EQ(out->stdout_bytes.size(), kMaxClientStdout);
  EXPECT_EQ(out->stdout_bytes.find_first_not_of('x'), std::string::npos);
}

TEST_F(RunnerTest, ChildEndingBeforeReadingItsInputIsNoFailure) {
  test::FakeAiClient fake(dir_ / "bin",
                          json::array({{{"read_input", false}, {"stdout", "done"}}}));
  // 4 MiB is far more than a pipe holds by default, so the writer is still busy when the child
  // ends. The failed write must count as the end of input and not as an error.
  auto out = run(fake, std::string(4 << 20, 'i'));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "done");
}

// Either event must end a child that neither reads its input nor finishes, and must return the
// matching error in place of the partial output.
TEST_F(RunnerTest, TimeoutAndCancelEndTheChildPromptly) {
  const struct {
    const char* name;
    // The message names whole seconds, rounded down: 1500 ms reads "1 s".
    std::chrono::nanoseconds timeout;
    bool cancel;
    AiErrorCode code;
    const char* message;
  } cases[] = {
      {"time-out, input never read", std::chrono::seconds(1), false, AiErrorCode::timeout,
       "no answer within 1 s"},
      {"time-out of a fraction reads its whole seconds", std::chrono::milliseconds(1500), false,
       AiErrorCode::timeout, "no answer within 1 s"},
      {"cancel", std::chrono::seconds(90), true, AiErrorCode::cancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child sleeps for 60 s, while the time-out rows must be over within 6 s and 6.5 s, so
    // they cannot pass by waiting for it to end.
    test::FakeAiClient fake(dir_ / "bin", json::array({{{"read_input", false},
                                                          {"stdout", "partial"},
                                                          {"sleep_ms", 60'000}}}));
    CancelFlag flag;
    // Declared after the flag and therefore destroyed first: the jthread joins before the flag it
    // uses goes away.
    std::jthread canceller;
    if (c.cancel)
      canceller = std::jthread([&] {
        // The delay lets the child start, so that the cancel meets a running process.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag.cancel();
      });
    const auto started = Clock::now();
    // 1 MiB of unread input also blocks the writing side, which must be released as well.
    auto out = run(fake, std::string(1 << 20, 'i'), c.timeout, &flag);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (AiNamesError{c.code, c.message}));
    EXPECT_LT(took, c.timeout + kPrompt);
    const pid_t pid = fake.record(0)["pid"];
    // Asked once, without waiting: the child has to be gone by the time the call returns.
    EXPECT_FALSE(alive(pid));
  }
}

// The client ends at once, but its helper keeps the output open, so the reader sees no end of
// file. After kReaderGrace the helper is killed, and the answer already captured still counts as a
// success.
TEST_F(RunnerTest, HelperHoldingTheOutputIsKilledAfterTheGrace) {
  test::FakeAiClient fake(dir_ / "bin",
                          json::array({{{"stdout", "answer"}, {"helper_ms", 60'000}}}));
  const auto started = Clock::now();
  auto out = run(fake);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "answer");
  // The lower bound shows that the grace is really waited out and the helper is not cut off at
  // once.
  EXPECT_GE(took, kReaderGrace);
  EXPECT_LT(took, kReaderGrace + kPrompt);
  std::ifstream pid_file(fake.folder() / "helper.pid");
  pid_t helper = 0;
  pid_file >> helper;
  // Zero means that no id was read. alive(0) is false, so without this stop the last check would
  // pass without having tested anything.
  ASSERT_GT(helper, 0);
  // The kill is sent before the call returns; the helper's end follows at once.
  for (int i = 0; i < 100 && alive(helper); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above has given the helper up to 100 waits of 20 ms, 2 s in all.
  EXPECT_FALSE(alive(helper));
}

// Failures of exec are split by cause. A path that leads to no executable file gives cli_missing,
// while a file that may be executed but is no program gives cli_failed.
TEST_F(RunnerTest, StartFailuresAreClassified) {
  const auto plain = dir_.write("plain", "#!/bin/sh\n");  // not executable
  const auto garbage = dir_.write("garbage", "\x01\x02 not a program");
  ::chmod(garbage.c_str(), 0700);
  // Made by hand because this test calls spawn_ai_client directly and not through run.
  fs::create_directories(dir_ / "work");
  const struct {
    const char* name;
    fs::path program;
    AiErrorCode code;
    const char* says;
  } cases[] = {
      {"missing", dir_ / "missing", AiErrorCode::cli_missing, "No such file or directory"},
      {"not executable", plain, AiErrorCode::cli_missing, "Permission denied"},
      {"a file as a folder", plain / "claude", AiErrorCode::cli_missing, "Not a directory"},
      {"not a program", garbage, AiErrorCode::cli_failed, "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = spawn_ai_client(launcher_, c.program, {}, dir_ / "work", "", std::chrono::seconds(5),
                               nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(code_word(out.error().code), code_word(c.code));
    EXPECT_THAT(out.error().message, HasSubstr(c.says));
  }
}

// The output comes back unchanged, with its line break; trimming is not done at this level.
TEST_F(RunnerTest, VersionProbe) {
  test::FakeAiClient fake(dir_ / "bin", json::array({{{"version", "2.1.0 (Claude Code)\n"}}}));
  auto out = run(fake, "", std::chrono::seconds(10), nullptr, {"--version"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "2.1.0 (Claude Code)\n");
}

// The whole request through the stand-in client.
class AskAiClientTest : public RunnerTest {
 protected:
  // The scratch home lies inside dir_, so a test can look into it and stays apart from the real
  // one.
  AiClient client(const test::FakeAiClient& fake,
                  std::chrono::nanoseconds timeout = std::chrono::seconds(60)) {
    return AiClient{fake.path(), timeout, &launcher_, dir_ / "scratch"};
  }
  // is_empty throws if the folder does not exist, so this also shows that the scratch home was
  // made. The home stays; only the folders inside it must go.
  bool scratch_empty() { return fs::is_empty(dir_ / "scratch"); }
};

// Two steps serve two calls. "birthday" comes back as "Birthday", so the answer takes on the
// spelling of the known occasion.
TEST_F(AskAiClientTest, ArgumentsInputAndAnswer) {
  test::FakeAiClient fake(
      dir_ / "bin",
      json::array({{{"stdout", test::stream_line({{"type", "system"}}) +
                                   test::stream_line(test::result_event(R"({"what":"birthday"})"))}},
                   {{"stdout", test::stream_line(test::result_event(R"({"what":"Zoo"})"))}}}));
  const std::string jpeg("\xFF\xD8\xFF\xE0 sheet", 9);
  auto first = ask_ai_client(client(fake), jpeg, nullptr);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "Birthday");
  auto second = ask_ai_client(client(fake), jpeg, nullptr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "Zoo");
  // One run per question: a repeated attempt would raise this count.
  EXPECT_EQ(fake.calls(), 2);

  const json record = fake.record(0);
  EXPECT_EQ(record["args"].get<std::vector<std::string>>(), ai_client_arguments());
  EXPECT_EQ(record["input"], build_ai_input(jpeg));
  const fs::path cwd = record["cwd"].get<std::string>();
  // The child reports its real working directory, so links in the test's own path have to be
  // resolved before comparing.
  EXPECT_EQ(cwd.parent_path(), fs::canonical(dir_ / "scratch"));
  EXPECT_THAT(cwd.filename().string(), ::testing::StartsWith("pm-ai-"));
  // Each call runs in a new folder, so nothing carries over from one to the next.
  EXPECT_NE(record["cwd"], fake.record(1)["cwd"]);
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(scratch_empty());
}

// The child leaves a link to an outside folder in its scratch folder. Whether the call ends with
// an answer, a time-out or a refused answer, the scratch folder must go and the link's target must
// keep its file.
TEST_F(AskAiClientTest, ScratchFolderGoesAndLinkTargetStays) {
  const auto kept = dir_.write("outside/keep.txt", "precious");
  const struct {
    const char* name;
    json step;
    // Only the time-out row is meant to reach its limit, so it is short there and long in the
    // others.
    std::chrono::nanoseconds timeout;
    std::optional<AiErrorCode> code;
  } cases[] = {
      {"after an answer",
       {{"link_to", (dir_ / "outside").string()},
        {"stdout", test::stream_line(test::result_event(R"({"what":"Park"})"))}},
       std::chrono::seconds(60), {}},
      {"after a time-out",
       {{"link_to", (dir_ / "outside").string()}, {"read_input", false}, {"sleep_ms", 60'000}},
       std::chrono::seconds(1), AiErrorCode::timeout},
      {"after hostile output",
       {{"link_to", (dir_ / "outside").string()},
        {"stdout", test::stream_line(test::result_event(R"({"what":"<script>x</script>"})"))}},
       std::chrono::seconds(60), AiErrorCode::invalid_output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAiClient fake(dir_ / "bin", json::array({c.step}));
    auto answer = ask_ai_client(client(fake, c.timeout), "jpeg", nullptr);
    if (c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(code_word(answer.error().code), code_word(*c.code));
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
    }
    EXPECT_TRUE(scratch_empty());
    EXPECT_EQ(dir_.read("outside/keep.txt"), "precious");
  }
}

// ask_ai_client refuses such a path in its own words, the same for a folder and for a missing
// file. spawn_ai_client, when called directly, passes on the system's text.
TEST_F(AskAiClientTest, UnusableClientPathIsMissing) {
  fs::create_directories(dir_ / "folder");
  for (const fs::path& p : {dir_ / "folder", dir_ / "missing"}) {
    SCOPED_TRACE(p.string());
    auto answer = ask_ai_client(AiClient{p, std::chrono::seconds(5), &launcher_, dir_ / "scratch"},
                                "jpeg", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              (AiNamesError{AiErrorCode::cli_missing, "not an executable file: " + p.string()}));
  }
}

// Follows failures from a real process up to the caller, to show that exit code, both outputs and
// the event stream arrive together at the classification.
TEST_F(AskAiClientTest, FailedStreamsReachTheCaller) {
  const struct {
    const char* name;
    json step;
    AiErrorCode code;
    // The text after clean-up: the line break at the end is gone, and the lone byte ff, which is
    // not valid UTF-8, has become the replacement character EF BF BD. The nested line holds no
    // result event, so it is reported as raw output, cut to 300 characters and an ellipsis.
    std::string says;
  } cases[] = {
      {"signed out", {{"stderr", "Invalid API key \xC2\xB7 Please run /login\n"}, {"exit", 1}},
       AiErrorCode::not_signed_in, "Invalid API key \xC2\xB7 Please run /login"},
      {"rate limited",
       {{"stdout",
         test::stream_line({{"type", "rate_limit_event"},
                            {"rate_limit_info", {{"status", "rejected"}}}})},
        {"stderr", "limit"},
        {"exit", 1}},
       AiErrorCode::rate_limited, "limit"},
      {"invalid UTF-8 on standard error", {{"stderr_hex", "ff"}, {"exit", 2}},
       AiErrorCode::cli_failed, "\xEF\xBF\xBD"},
      // Just inside the output limit: a line past it ends the client on a
      // broken pipe or not, as the scheduler decides.
      {"one 8 MiB line of nested brackets", {{"nested_line", (4 << 20) - 1}},
       AiErrorCode::invalid_output, std::string(300, '[') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAiClient fake(dir_ / "bin", json::array({c.step}));
    auto answer = ask_ai_client(client(fake), "jpeg", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(code_word(answer.error().code), code_word(c.code));
    EXPECT_EQ(answer.error().message, c.says);
  }
}

}  // namespace
}  // namespace pm::ai_names

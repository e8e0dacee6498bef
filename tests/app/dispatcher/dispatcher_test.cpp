/*
 * Drives a Dispatcher with small command tables built here and checks the replies. The tests cover
 * how arguments are read and which errors they give, the order and thread of synchronous commands,
 * the overlap of asynchronous ones, and what remains usable after a body throws. Commands are
 * registered first, then the table is moved into the Dispatcher. Tests that want one answer at a
 * time use call(), which returns the reply; invoke() takes a callback instead and lets a test
 * queue many commands without waiting.
 */
#include "app/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "app/guarded.hpp"
#include "app/state.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Commands shaped like the real ones: each body echoes what it read and
// counts its runs, so a test sees both the reply and whether the body ran.
struct Fixture {
  // Atomic because bodies add to it on the dispatcher's threads while the test reads it. The
  // wrapped bodies reach it through the Fixture's this pointer even after the table has been moved
  // out, so the Fixture has to outlive the Dispatcher; declaring it first in each test ensures
  // that.
  std::atomic<int> runs{0};
  CommandTable table;

  Fixture() {
    // Wraps a body so that only a successful result is counted. A body that starts but fails to
    // read an argument therefore leaves runs unchanged, and the tests take an unchanged count to
    // mean that the arguments were refused.
    auto counted = [this](auto body) {
      return [this, body](Call& c) -> Result<Json> {
        auto r = body(c);
        if (r) ++runs;
        return r;
      };
    };
    table.add("clear_decision", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto id = c.args().int64("groupId");
                if (!id) return fail(id.error());
                return Json(*id);
              }));
    // Reads its three keys in a fixed order and stops at the first bad one. A call with offset -1
    // and limit "x" must therefore report offset, though both are wrong.
    table.add("review_groups", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto cls = c.args().text("class");
                if (!cls) return fail(cls.error());
                auto off = c.args().uint64("offset");
                if (!off) return fail(off.error());
                auto lim = c.args().uint64("limit");
                if (!lim) return fail(lim.error());
                return Json::array({*cls, *off, *lim});
              }));
    table.add("plan_space", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto lib = c.args().opt_text("library");
                if (!lib) return fail(lib.error());
                // Two layers: the outer result says whether the read was valid, the inner optional
                // whether there was a value. A missing key and an explicit null both end up as
                // "absent", while a number in that place is an error.
                return *lib ? Json(**lib) : Json("absent");
              }));
    table.add("organize_set_layout", Mode::sync, counted([](Call& c) -> Result<Json> {
                // Accepts just the listed words, compared with case: "month" passes and "Month" is
                // refused.
                auto w = c.args().word("layout", {"events", "month"});
                if (!w) return fail(w.error());
                return Json(*w);
              }));
    table.add("log_ui", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto level = c.args().text("level");
                if (!level) return fail(level.error());
                auto msg = c.args().text("message");
                if (!msg) return fail(msg.error());
                return Json();
              }));
    table.add("add_source", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto p = c.args().text("path");
                if (!p) return fail(p.error());
                return Json(*p);
              }));
    // Registered as async so that the table below also shows that argument errors read the same in
    // both modes.
    table.add("game_twins", Mode::async, counted([](Call& c) -> Result<Json> {
                auto n = c.args().uint32("count");
                if (!n) return fail(n.error());
                return Json(*n);
              }));
    table.add("life_map", Mode::async, counted([](Call& c) -> Result<Json> {
                auto y = c.args().opt_int32("year");
                if (!y) return fail(y.error());
                return *y ? Json(**y) : Json();
              }));
    table.add("savings", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto ids = c.args().text_list("planIds");
                if (!ids) return fail(ids.error());
                return Json(*ids);
              }));
    table.add("render_card", Mode::async, counted([](Call& c) -> Result<Json> {
                auto ids = c.args().opt_int64_list("collageFileIds");
                if (!ids) return fail(ids.error());
                return *ids ? Json(**ids) : Json();
              }));
    // Takes no arguments; it fails because the App in these tests is built from null pointers and
    // has no state to give. The error is worded like a bad argument called state.
    table.add("app_prefs", Mode::sync, counted([](Call& c) -> Result<Json> {
                auto s = c.state();
                if (!s) return fail(s.error());
                return Json(true);
              }));
  }
};

TEST(Dispatcher, ArgumentsAreReadAsTheTableSays) {
  Fixture f;
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(f.table), 2);
  // Dereferences the parse result unchecked, so each literal has to be valid JSON. That includes
  // 18446744073709551616, one more than a uint64 can hold: it must parse here and be refused only
  // when the command reads it.
  const auto J = [](const char* text) { return *parse_json(text); };
  const struct {
    const char* name;
    const char* cmd;
    Json args;
    const char* says;  // exact error text, or null when the body runs
    Json reply;
  } cases[] = {
      {"unknown name", "nope", J("{}"), "Command nope not found", {}},
      {"name differing in case", "Clear_decision", J("{}"), "Command Clear_decision not found", {}},
      {"name with a trailing blank", "log_ui ", J("{}"), "Command log_ui  not found", {}},
      {"missing required key", "log_ui", J(R"({"message":"m"})"),
       "invalid args `level` for command `log_ui`: command log_ui missing required key level", {}},
      {"arguments not an object", "log_ui", J("[1,2]"),
       "invalid args `level` for command `log_ui`: command log_ui missing required key level", {}},
      {"int64 as string", "clear_decision", J(R"({"groupId":"7"})"), "invalid args `groupId` for command `clear_decision`: ", {}},
      {"int64 with a fraction", "clear_decision", J(R"({"groupId":7.0})"), "invalid args `groupId` for command `clear_decision`: ", {}},
      {"int64 with an exponent", "clear_decision", J(R"({"groupId":7e0})"), "invalid args `groupId` for command `clear_decision`: ", {}},
      {"int64 above its range", "clear_decision", J(R"({"groupId":9223372036854775808})"), "invalid args `groupId` for command `clear_decision`: ", {}},
      {"int64 null when required", "clear_decision", J(R"({"groupId":null})"), "invalid args `groupId` for command `clear_decision`: ", {}},
      {"negative int64 reaches the body", "clear_decision", J(R"({"groupId":-7})"), nullptr, Json(-7)},
      {"int64 at its minimum", "clear_decision", J(R"({"groupId":-9223372036854775808})"), nullptr, Json(INT64_MIN)},
      {"negative offset fails before limit is read", "review_groups", J(R"({"class":"burst","offset":-1,"limit":"x"})"),
       "invalid args `offset` for command `review_groups`: ", {}},
      {"uint64 at its maximum", "review_groups", J(R"({"class":"burst","offset":18446744073709551615,"limit":0})"), nullptr,
       J(R"(["burst",18446744073709551615,0])")},
      {"uint64 beyond its range", "review_groups", J(R"({"class":"burst","offset":18446744073709551616,"limit":0})"),
       "invalid args `offset` for command `review_groups`: ", {}},
      {"optional missing", "plan_space", J("{}"), nullptr, Json("absent")},
      {"optional null", "plan_space", J(R"({"library":null})"), nullptr, Json("absent")},
      {"optional of the wrong type", "plan_space", J(R"({"library":5})"), "invalid args `library` for command `plan_space`: ", {}},
      {"enumeration word", "organize_set_layout", J(R"({"layout":"month"})"), nullptr, Json("month")},
      {"enumeration with a capital", "organize_set_layout", J(R"({"layout":"Month"})"),
       "invalid args `layout` for command `organize_set_layout`: ", {}},
      {"extra key ignored", "add_source", J(R"({"path":"/p","other":1})"), nullptr, Json("/p")},
      {"uint32 above its range", "game_twins", J(R"({"count":4294967296})"), "invalid args `count` for command `game_twins`: ", {}},
      {"uint32 at its maximum", "game_twins", J(R"({"count":4294967295})"), nullptr, Json(4294967295u)},
      {"async missing key", "game_twins", J("{}"),
       "invalid args `count` for command `game_twins`: command game_twins missing required key count", {}},
      {"int32 below its range", "life_map", J(R"({"year":-2147483649})"), "invalid args `year` for command `life_map`: ", {}},
      {"int32 optional absent", "life_map", J("{}"), nullptr, Json()},
      {"list with one bad element", "savings", J(R"({"planIds":["a",1]})"), "invalid args `planIds` for command `savings`: ", {}},
      {"list instead of a string", "savings", J(R"({"planIds":"a"})"), "invalid args `planIds` for command `savings`: ", {}},
      {"empty list", "savings", J(R"({"planIds":[]})"), nullptr, Json::array()},
      {"int64 list with a fraction", "render_card", J(R"({"collageFileIds":[1,2.5]})"),
       "invalid args `collageFileIds` for command `render_card`: ", {}},
      {"state before registration", "app_prefs", J("{}"), "invalid args `state` for command `app_prefs`: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because one Dispatcher and one counter serve the whole table.
    const int before = f.runs.load();
    auto r = d.call(c.cmd, c.args);
    if (c.says) {
      ASSERT_FALSE(r) << dump_json(*r);
      // Compared as a prefix: a text that ends in a colon and a blank fixes the command and key
      // but leaves the reason open. The next test pins two of those reasons in full.
      EXPECT_THAT(r.error(), StartsWith(c.says));
      EXPECT_GT(r.error().size(), std::string_view(c.says).size() - 1);
      EXPECT_EQ(f.runs.load(), before) << "the body ran";
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.reply);
      // The wrapper adds to the counter before it returns the reply, so the count is already
      // settled when call() comes back.
      EXPECT_EQ(f.runs.load(), before + 1);
    }
  }
}

TEST(Dispatcher, MismatchTextsNameWhatWasFound) {
  Fixture f;
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(f.table), 1);
  auto r = d.call("clear_decision", *parse_json(R"({"groupId":"7"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `groupId` for command `clear_decision`: expected an integer, found string \"7\"");
  // 7.0 is a whole number in value but is refused for its notation, and the message repeats it as
  // written, not as 7.
  r = d.call("clear_decision", *parse_json(R"({"groupId":7.0})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `groupId` for command `clear_decision`: expected an integer, found number 7.0");
}

TEST(Dispatcher, BytesPayloadFailsEveryRead) {
  Fixture f;
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(f.table), 1);
  // One command reads a required key, the other an optional one. With a bytes payload the optional
  // read must fail too, instead of passing the key off as absent.
  for (const char* cmd : {"log_ui", "plan_space"}) {
    SCOPED_TRACE(cmd);
    // Turns the callback into something to wait for. The callback holds p by reference, so get()
    // has to return before p leaves scope at the end of the round.
    std::promise<Result<Json>> p;
    d.invoke(cmd, Payload{Json(), true}, [&](Result<Json> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    const std::string key = std::string_view(cmd) == "log_ui" ? "level" : "library";
    EXPECT_EQ(r.error(), "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
                             " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  EXPECT_EQ(f.runs.load(), 0);
}

TEST(Dispatcher, SynchronousCommandsRunInArrivalOrderOnOneThread) {
  CommandTable t;
  std::mutex m;
  std::vector<std::int64_t> order;
  std::vector<std::thread::id> threads;
  t.add("step", Mode::sync, [&](Call& c) -> Result<Json> {
    auto n = c.args().int64("n");
    if (!n) return fail(n.error());
    // Uneven delays let a later command overtake an earlier one if two ever ran at once: step 5
    // sleeps 185 microseconds, step 6 only 22. As 37 and 200 share no factor, the 200 steps use
    // each delay from 0 to 199 once.
    std::this_thread::sleep_for(std::chrono::microseconds((*n * 37) % 200));
    // Taken after the sleep, so that the lock itself does not force the steps into order and hide
    // a fault in the dispatcher.
    std::lock_guard lock(m);
    order.push_back(*n);
    threads.push_back(std::this_thread::get_id());
    return Json();
  });
  App app(nullptr, nullptr);
  {
    Dispatcher d(app, std::move(t), 4);
    // Declared after the Dispatcher and so destroyed before it. The callbacks refer to it, which
    // is why shutdown() is called while it still exists.
    std::atomic<int> replies{0};
    for (int i = 0; i < 200; ++i)
      d.invoke("step", Payload{Json{{"n", i}}, false}, [&](Result<Json>) { ++replies; });
    d.shutdown();
    // Checked straight after shutdown(), so commands still waiting in the queue must be run and
    // answered by then, not dropped.
    EXPECT_EQ(replies.load(), 200);
  }
  // Stops the test here on a wrong size, since the loop below indexes up to 199 and front() needs
  // an element.
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  // The one thread that ran the steps must not be the caller's.
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(Dispatcher, AsynchronousCommandsRunConcurrentlyWithEachOtherAndTheCommandThread) {
  CommandTable t;
  std::atomic<int> arrived{0};
  // Each body waits for the other two: a serial dispatcher would time out.
  auto rendezvous = [&](Call&) -> Result<Json> {
    ++arrived;
    // Bounds the wait, so a dispatcher that runs the bodies one after another gives a false reply
    // after ten seconds instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json(arrived.load() >= 3);
  };
  t.add("a", Mode::async, rendezvous);
  t.add("s", Mode::sync, rendezvous);
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(t), 2);
  std::vector<std::future<Result<Json>>> fs;
  // call() blocks until its reply is there, so each needs a thread of its own. The explicit launch
  // policy matters: a deferred task would start only at its get(), and the first body would then
  // wait in vain for the other two.
  for (const char* c : {"a", "a", "s"})
    fs.push_back(std::async(std::launch::async, [&d, c] { return d.call(c, Json::object()); }));
  for (auto& f : fs) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(true));
  }
}

TEST(Dispatcher, FailureInsideABodyIsAnsweredAndTheDispatcherGoesOn) {
  CommandTable t;
  Guarded<int> connection(1);
  t.add("boom", Mode::sync, [&](Call&) -> Result<Json> {
    // Still held when the exception is thrown, so the lock is given up by stack unwinding and not
    // by a normal return. That is what makes later calls to lock() come back empty.
    auto g = connection.lock();
    **g = 2;  // half-way through a change
    throw std::runtime_error("broken invariant");
  });
  t.add("read", Mode::sync, [&](Call&) -> Result<Json> {
    auto g = connection.lock();
    if (!g) return fail("unavailable");
    return Json(**g);
  });
  t.add("ok", Mode::async, [](Call&) -> Result<Json> { return Json("fine"); });
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(t), 1);
  auto r = d.call("boom", Json::object());
  ASSERT_FALSE(r);
  // The exception's own text has to appear in the reply, so a caller can tell what went wrong.
  EXPECT_THAT(r.error(), HasSubstr("broken invariant"));
  // The value the failed body held may be half-changed: it stays unavailable.
  r = d.call("read", Json::object());
  ASSERT_FALSE(r);
  // This text comes from the body of "read", which shows that synchronous commands still run after
  // one of them threw.
  EXPECT_EQ(r.error(), "unavailable");
  r = d.call("ok", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("fine"));
}

}  // namespace
}  // namespace pm::app

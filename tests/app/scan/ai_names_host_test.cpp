// AI folder names end to end through pm-host, with a stand-in client in the
// host's HOME and the fixed install folders moved under an empty test
// folder: the refusals of the run and the decision, the status probe and
// its version rule, and a run over a scanned and planned tree that is
// cancelled, stopped by a rate limit, resumed from the cache, and whose
// names are used, edited and rejected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/fake_ai.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using namespace std::chrono_literals;

// Relative to the host's HOME. The tests open the same file the host process works on, so a
// setting can be changed without going through a command.
constexpr const char* kDbRel = "DATA/net.veldane.photomarmix/photo-marmix.db";

// The host's environment: no search path of the machine and no install
// folder of its own.
std::vector<std::string> isolated_env(const test::TempDir& home) {
  // Both folders exist but hold nothing, so a lookup through either variable comes back empty and
  // a client can only be found where the test itself puts one, in HOME or at a configured path.
  std::filesystem::create_directories(home / "empty-path");
  std::filesystem::create_directories(home / "no-root");
  return {"PATH=" + (home / "empty-path").string(), "PM_HOST_AI_ROOT=" + (home / "no-root").string()};
}

// Writes the setting for every row of jobs, so the caller needs no job id; with no job it would
// write nothing and still pass. OR REPLACE lets the tests set ai_names.cli_path again and again. A
// failed ASSERT leaves this helper only, and the calling test goes on.
void put_setting(const test::TempDir& home, const std::string& key, const std::string& value) {
  auto db = db::open_job_database(home / kDbRel);
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("INSERT OR REPLACE INTO settings(job_id, key, value) SELECT id, ?1, ?2 FROM jobs");
  ASSERT_TRUE(st) << st.error();
  st->bind_text(1, key).bind_text(2, value);
  ASSERT_TRUE(st->run());
}

// A reply without "err" gives an empty string, so comparing with "" tells a refusal of whatever
// wording from a success.
std::string error_of(const Json& reply) { return reply.contains("err") ? reply["err"].get<std::string>() : ""; }

// Whether the reply is a plain null: the run started.
bool started(const Json& reply) { return reply.contains("ok") && reply["ok"].is_null(); }

// One step of the client's script: a result event whose text is a small JSON object. The doubled
// braces are fmt escapes, so answer("Zoo") carries {"what":"Zoo"}. The text goes in unescaped and
// must hold no quote or backslash.
nlohmann::json answer(const std::string& what) {
  return {{"stdout", test::stream_line(test::result_event(fmt::format(R"({{"what":"{}"}})", what)))}};
}

// One host serves the whole test and each part builds on the settings left by the one before, so
// the parts cannot be reordered.
TEST(AiNamesHost, RefusalsAndTheStatusProbe) {
  test::TempDir home;
  test::Host host(home.path(), isolated_env(home));
  auto status = host.call("ai_names_status");
  EXPECT_EQ(dump_json(status["ok"]), R"({"enabled":false,"cli_found":false,"cli_path":null,"version":null})");
  const std::string disabled = "ai_disabled: AI folder names are turned off";
  EXPECT_EQ(error_of(host.call("ai_names_run")), disabled);
  ASSERT_TRUE(host.call("ai_names_set_enabled", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(error_of(host.call("ai_names_run")), disabled);
  // The value "true" written straight into the table does not turn the feature on: the run is
  // still refused until ai_names_set_enabled is called with true.
  put_setting(home, "ai_names.enabled", "true");
  EXPECT_EQ(error_of(host.call("ai_names_run")), disabled);

  status = host.call("ai_names_set_enabled", {{"enabled", true}});
  EXPECT_EQ(dump_json(status["ok"]), R"({"enabled":true,"cli_found":false,"cli_path":null,"version":null})");
  // With the feature on, the same call now fails on the missing client. Earlier neither condition
  // was met and ai_disabled was answered, so the switch is checked before the client.
  EXPECT_EQ(error_of(host.call("ai_names_run")), "cli_missing: the claude command line tool was not found");
  // Cancelling with no run going is not an error; it answers false. The second test relies on this
  // to see when a run is really over.
  EXPECT_EQ(host.call("ai_names_cancel")["ok"], false);
  EXPECT_EQ(error_of(host.call("ai_names_decide", {{"eventKey", "c:1"}, {"action", "reject"}})),
            "no suggestion for event c:1");
  // Only the presence of an error is checked for an unknown action, not its wording.
  EXPECT_NE(error_of(host.call("ai_names_decide", {{"eventKey", "c:1"}, {"action", "maybe"}})), "");
  EXPECT_EQ(dump_json(host.call("ai_names_suggestions")["ok"]), "[]");

  // A blank configured path is no configured path: the usual search finds
  // the client in HOME.
  test::FakeAiClient client(home / ".local/bin", nlohmann::json::array({nlohmann::json::object()}));
  put_setting(home, "ai_names.cli_path", "   ");
  status = host.call("ai_names_status")["ok"];
  EXPECT_EQ(status["cli_found"], true);
  EXPECT_EQ(status["cli_path"], client.path().string());
  EXPECT_EQ(status["version"], "1.0.0");
  // Record 0 is the client's first call. The whole argument list is compared, so an additional
  // argument would fail here too.
  EXPECT_EQ(client.record(0)["args"].dump(), R"(["--version"])");
  // A configured path that is no client file is not searched beyond.
  for (const auto& configured : {home.path().string(), (home / "nothing-here").string()}) {
    // The first path exists but is a folder, the second does not exist. Both give "not found"
    // although a working client still lies in HOME/.local/bin: only a blank setting falls back to
    // the search.
    SCOPED_TRACE(configured);
    put_setting(home, "ai_names.cli_path", configured);
    EXPECT_EQ(dump_json(host.call("ai_names_status")["ok"]),
              R"({"enabled":true,"cli_found":false,"cli_path":null,"version":null})");
    EXPECT_EQ(error_of(host.call("ai_names_run")), "cli_missing: the claude command line tool was not found");
  }
  // The loop above left a missing path in the setting; the version cases need the working client
  // again.
  put_setting(home, "ai_names.cli_path", client.path().string());

  // want is a Json value because a version that breaks the rule is reported as null, not as an
  // empty string.
  struct VersionCase {
    const char* name;
    nlohmann::json step;
    Json want;
  };
  // The version is the first token after leading blanks, so " \n 1.0+build-7 x" gives
  // "1.0+build-7". Letters, digits, dot, plus and hyphen pass. A token of 40 bytes is kept, while
  // one of 41 is dropped whole, not cut. Output of a client that exits with 1 does not count, even
  // when it looks right.
  const VersionCase cases[] = {
      {"first token only", {{"version", "2.1.3 (Claude Code)\n"}}, "2.1.3"},
      {"leading blanks and plus", {{"version", " \n 1.0+build-7 x"}}, "1.0+build-7"},
      {"forty bytes", {{"version", std::string(40, '7')}}, std::string(40, '7')},
      {"forty-one bytes", {{"version", std::string(41, '7')}}, nullptr},
      {"colon", {{"version", "v1:2"}}, nullptr},
      {"slash", {{"version", "1/2"}}, nullptr},
      {"underscore", {{"version", "1_2"}}, nullptr},
      {"nothing printed", {{"version", ""}}, nullptr},
      {"failed exit", {{"version", "2.0.0"}, {"exit", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.set_steps(nlohmann::json::array({c.step}));
    status = host.call("ai_names_status")["ok"];
    // A version that is refused does not make the client missing; the two fields are independent.
    EXPECT_EQ(status["cli_found"], true);
    EXPECT_EQ(status["version"], c.want);
  }

  // A client that hangs is given up after 10 seconds.
  const auto hang = home.write("hang/claude", "#!/bin/sh\nexec sleep 60\n");
  // The script needs its execute bit to be started as a program. Its exec replaces the shell with
  // sleep, so ending that one process ends the sleeper as well.
  std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
  put_setting(home, "ai_names.cli_path", hang.string());
  const auto t0 = std::chrono::steady_clock::now();
  status = host.call("ai_names_status")["ok"];
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status["cli_found"], true);
  EXPECT_EQ(status["version"], nullptr);
  // The lower bound leaves half a second of slack below the 10 second limit. The upper one is
  // generous for a slow machine but far below the script's 60 seconds, so the call cannot pass by
  // waiting for the client to end.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 25s);
}

// A photo of its own with a camera's EXIF date.
std::string photo(std::uint32_t seed, const char* exif_date) {
  auto jpeg = image::encode_jpeg(test::photo_like(96, 64, seed), 80);
  EXPECT_TRUE(jpeg) << jpeg.error();
  // The expectation above only records the failure, since ASSERT cannot be used in a function that
  // returns a value; this return keeps the empty result from being dereferenced.
  if (!jpeg) return {};
  const std::string bytes(jpeg->begin(), jpeg->end());
  test::TiffBuilder t;
  t.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  t.rational(test::Ifd::exif, 0x829A, {{1, 125}});
  // EXIF writes dates with colons in the day part too, as in "2016:05:05 10:00:00"; the caller
  // passes that form.
  t.ascii(test::Ifd::exif, 0x9003, exif_date);
  // A JPEG starts with a two-byte start marker, and the EXIF segment goes directly behind it,
  // before the rest of the encoded picture. The explicit length 6 keeps both zero bytes of the
  // "Exif" header; without it the string would end at the first one.
  return bytes.substr(0, 2) + test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + t.build()) + bytes.substr(2);
}

// Keeps the order of the list, so comparing the result checks the order of the suggestions as
// well.
std::vector<std::string> keys_of(const Json& list) {
  std::vector<std::string> keys;
  for (const auto& s : list) keys.push_back(s["event_key"].get<std::string>());
  return keys;
}

// The pointer goes into `plan` and is valid only as long as that object lives, so pass a named
// plan and not a reply directly. Null when no event has the key.
const Json* event_in(const Json& plan, const std::string& key) {
  for (const auto& e : plan["events"])
    if (e["key"] == key) return &e;
  return nullptr;
}

TEST(AiNamesHost, NamesThePlannedEventsOfAScannedTree) {
  test::TempDir dir;
  // Four sets of three shots, one minute apart and each in a year of its own or at least on a day
  // of its own, become the four clusters. The Party photos share 2019-12-31 with the d set but
  // form a named event, which later provides the clash of folder names.
  const struct {
    const char* rel;
    const char* date;
  } tree[] = {
      {"a1.jpg", "2016:05:05 10:00:00"}, {"a2.jpg", "2016:05:05 10:01:00"}, {"a3.jpg", "2016:05:05 10:02:00"},
      {"b1.jpg", "2017:06:06 14:00:00"}, {"b2.jpg", "2017:06:06 14:01:00"}, {"b3.jpg", "2017:06:06 14:02:00"},
      {"c1.jpg", "2018:07:07 09:00:00"}, {"c2.jpg", "2018:07:07 09:01:00"}, {"c3.jpg", "2018:07:07 09:02:00"},
      {"d1.jpg", "2019:12:31 08:00:00"}, {"d2.jpg", "2019:12:31 08:01:00"}, {"d3.jpg", "2019:12:31 08:02:00"},
      {"Party/p1.jpg", "2019:12:31 22:00:00"}, {"Party/p2.jpg", "2019:12:31 22:30:00"},
  };
  std::uint32_t seed = 1;
  for (const auto& f : tree) dir.write(fmt::format("src/{}", f.rel), photo(seed++, f.date));

  test::TempDir home;
  test::FakeAiClient client(home / ".local/bin", nlohmann::json::array({nlohmann::json::object()}));
  test::Host host(home.path(), isolated_env(home));
  ASSERT_TRUE(host.call("add_source", {{"path", (dir / "src").string()}}).contains("ok"));
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  // The comparison that follows the scan must be over before the plan is asked for; analysis-done
  // marks that point.
  ASSERT_TRUE(host.wait_event("analysis-done", 600s));
  const Json plan = host.call("organize_plan")["ok"];
  std::vector<std::string> clusters;
  for (const auto& e : plan["events"])
    if (e["source"] == "cluster") clusters.push_back(e["key"].get<std::string>());
  // The keys stay in plan order, and everything below relies on it: clusters[0] is the 2016 event
  // and clusters[3] the one of 2019-12-31. The named Party event is not a candidate, which is why
  // the runs report a total of 4.
  ASSERT_EQ(clusters.size(), 4u) << dump_json(plan["events"]);
  ASSERT_TRUE(event_in(plan, "n:2019:party")) << dump_json(plan["events"]);
  ASSERT_TRUE(host.call("ai_names_set_enabled", {{"enabled", true}}).contains("ok"));

  // A cancelled run: a second start is refused while it goes on, cancel
  // answers true each time, and nothing is written.
  client.set_steps(nlohmann::json::array({{{"sleep_ms", 60000}, {"read_input", false}}}));
  ASSERT_TRUE(started(host.call("ai_names_run")));
  // Waits up to 200 times 50 ms, 10 seconds, until the client has really been started, so that the
  // cancel meets a call in progress and not a run that is still preparing.
  for (int i = 0; i < 200 && client.calls() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(client.calls(), 1);
  EXPECT_EQ(error_of(host.call("ai_names_run")), "ai_running: AI folder names are already running");
  EXPECT_EQ(host.call("ai_names_cancel")["ok"], true);
  EXPECT_EQ(host.call("ai_names_cancel")["ok"], true);
  auto done = host.wait_event("ai-names-done", 60s);
  ASSERT_TRUE(done);
  // The event whose call was interrupted counts as neither failed nor skipped; only "stopped"
  // tells why the numbers do not add up to the total.
  EXPECT_EQ(dump_json(*done),
            R"({"total":4,"suggested":0,"cached":0,"skipped":0,"failed":0,"errors":[],)"
            R"("stopped":{"code":"cancelled","message":"cancelled"}})");
  // The done event may arrive before the host has let go of the run, and a start in that gap could
  // be refused as already running. Cancel answers false once no run is left, so it is polled for
  // up to 5 seconds.
  bool emptied = false;
  for (int i = 0; i < 100 && !emptied; ++i) {
    emptied = host.call("ai_names_cancel")["ok"] == false;
    if (!emptied) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(emptied);

  // Two answers, then a rejected rate limit stops the run.
  const nlohmann::json limited = {
      {"stdout", test::stream_line({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "rejected"}}}})},
      {"stderr", "usage limit reached"},
      {"exit", 1}};
  // Each call takes the next step of the script, and call counts below start anew with each
  // set_steps.
  client.set_steps(nlohmann::json::array({answer("birthday"), answer("Beach   day"), limited}));
  ASSERT_TRUE(started(host.call("ai_names_run")));
  done = host.wait_event("ai-names-done", 120s);
  ASSERT_TRUE(done);
  // The event that met the limit is not a failure of its own, and the fourth is never asked about:
  // two answers plus the limited call make three calls.
  EXPECT_EQ(dump_json(*done),
            R"({"total":4,"suggested":2,"cached":0,"skipped":0,"failed":0,"errors":[],)"
            R"("stopped":{"code":"rate_limited","message":"usage limit reached"}})");
  EXPECT_EQ(client.calls(), 3);
  // Events are asked about in plan order, and answers received before the stop are kept, so
  // exactly the first two clusters have a suggestion.
  EXPECT_EQ(keys_of(host.call("ai_names_suggestions")["ok"]), std::vector<std::string>(clusters.begin(), clusters.begin() + 2));

  // The next run serves the two from the cache and asks about the rest; an
  // answer that fails the checks fails only its event.
  client.set_steps(nlohmann::json::array({answer("IMG.jpeg"), answer("Zoo")}));
  ASSERT_TRUE(started(host.call("ai_names_run")));
  done = host.wait_event("ai-names-done", 120s);
  ASSERT_TRUE(done);
  // Cached names are counted apart from new ones: 2 cached, 1 suggested and 1 failed make the
  // total of 4.
  EXPECT_EQ((*done)["cached"], 2);
  EXPECT_EQ((*done)["suggested"], 1);
  EXPECT_EQ((*done)["failed"], 1);
  // Each error is a pair of event key and reason. clusters[2] is the first event not in the cache,
  // so it receives the first answer, "IMG.jpeg".
  EXPECT_EQ(dump_json((*done)["errors"]),
            fmt::format(R"([["{}",{{"code":"invalid_output","message":"rejected \"what\": looks like a file name"}}]])",
                        clusters[2]));
  EXPECT_EQ(client.calls(), 2);
  // A refused answer is not cached, so clusters[2] is asked about once more while the other three
  // come from the cache.
  client.set_steps(nlohmann::json::array({answer("Museum")}));
  ASSERT_TRUE(started(host.call("ai_names_run")));
  done = host.wait_event("ai-names-done", 120s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["cached"], 3);
  EXPECT_EQ((*done)["suggested"], 1);

  // A rerun over unchanged events calls nothing.
  client.set_steps(nlohmann::json::array({{{"exit", 1}}}));
  // Remembers where this run's output begins, so that progress records of the earlier runs are not
  // collected.
  const auto progress_before = host.lines().size();
  ASSERT_TRUE(started(host.call("ai_names_run")));
  done = host.wait_event("ai-names-done", 120s);
  ASSERT_TRUE(done);
  // A null "stopped" marks a run that went through all its events. The scripted client would exit
  // with 1, so a call made by mistake could not pass as a cached name.
  EXPECT_EQ(dump_json(*done),
            R"({"total":4,"suggested":0,"cached":4,"skipped":0,"failed":0,"errors":[],"stopped":null})");
  EXPECT_EQ(client.calls(), 0);
  std::vector<std::string> progress;
  for (std::size_t i = progress_before; i < host.lines().size(); ++i)
    if (host.lines()[i].json.value("event", "") == "ai-names-progress")
      progress.push_back(dump_json(host.lines()[i].json["payload"]));
  // Four events give five records: the first has done 0 and names the event about to be handled,
  // the last has done 4 and an empty "current".
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0], R"({"done":0,"total":4,"current":"2016-05-05"})");
  EXPECT_EQ(progress[4], R"({"done":4,"total":4,"current":""})");

  const Json list = host.call("ai_names_suggestions")["ok"];
  EXPECT_EQ(keys_of(list), clusters);
  // The answer "birthday" is listed with a capital, and the folder is built from year, date and
  // name. The start time is copied from the reply itself, so only its place in the record is
  // checked, not its value.
  EXPECT_EQ(dump_json(list[0]), fmt::format(R"({{"event_key":"{}","what":"Birthday","name":"Birthday",)"
                                            R"("folder":"2016/2016-05-05 Birthday","status":"pending",)"
                                            R"("final_name":null,"start":"{}","place":null}})",
                                            clusters[0], list[0]["start"].get<std::string>()));
  // The client answered with three blanks between the words; the stored name has one.
  EXPECT_EQ(list[1]["what"], "Beach day");

  // Decisions: used, edited, refused, rejected.
  Json reply = host.call("ai_names_decide", {{"eventKey", clusters[0]}, {"action", "accept"}});
  ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
  // Each decision answers with the whole list in unchanged order, so index n still belongs to
  // clusters[n].
  EXPECT_EQ(reply["ok"][0]["status"], "accepted");
  EXPECT_EQ(reply["ok"][0]["final_name"], "Birthday");
  reply = host.call("ai_names_decide", {{"eventKey", clusters[1]}, {"action", "edit"}, {"name", "  Our trip  "}});
  ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
  EXPECT_EQ(reply["ok"][1]["status"], "edited");
  // Blanks around an edited name are removed. That is also why a name made of blanks is refused
  // below just like a missing one.
  EXPECT_EQ(reply["ok"][1]["final_name"], "Our trip");
  EXPECT_EQ(error_of(host.call("ai_names_decide", {{"eventKey", clusters[2]}, {"action", "edit"}, {"name", "  "}})),
            "edit needs a name");
  EXPECT_EQ(error_of(host.call("ai_names_decide", {{"eventKey", clusters[2]}, {"action", "edit"}})),
            "edit needs a name");
  // What must be unique is the folder, not the name alone: clusters[3] lies on the same day as the
  // Party event, so both would become "2019/2019-12-31 Party".
  EXPECT_EQ(error_of(host.call("ai_names_decide", {{"eventKey", clusters[3]}, {"action", "edit"}, {"name", "Party"}})),
            "name_taken: another event already uses 2019/2019-12-31 Party");
  reply = host.call("ai_names_decide", {{"eventKey", clusters[2]}, {"action", "reject"}});
  ASSERT_TRUE(reply.contains("ok")) << dump_json(reply);
  EXPECT_EQ(reply["ok"][2]["status"], "rejected");
  EXPECT_EQ(reply["ok"][2]["final_name"], nullptr);
  // The refused edit above changed nothing; this event is still undecided.
  EXPECT_EQ(reply["ok"][3]["status"], "pending");

  // The plan carries the new names.
  const Json renamed = host.call("organize_plan")["ok"];
  ASSERT_TRUE(event_in(renamed, clusters[0]));
  EXPECT_EQ((*event_in(renamed, clusters[0]))["name"], "Birthday");
  EXPECT_EQ((*event_in(renamed, clusters[0]))["renamed"], true);
  EXPECT_EQ((*event_in(renamed, clusters[1]))["name"], "Our trip");

  // Decided and renamed events are no longer candidates.
  ASSERT_TRUE(started(host.call("ai_names_run")));
  done = host.wait_event("ai-names-done", 120s);
  ASSERT_TRUE(done);
  // Accepted, edited and rejected events all drop out, so only clusters[3] remains, and its name
  // comes from the cache without a call.
  EXPECT_EQ((*done)["total"], 1);
  EXPECT_EQ((*done)["cached"], 1);
  EXPECT_EQ(client.calls(), 0);
}

}  // namespace
}  // namespace pm

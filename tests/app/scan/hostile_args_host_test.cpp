// Every command of the table, over pm-host's stdio transport, with arguments
// a page must never send: keys missing or extra, values of the wrong JSON
// type, integers out of range, 100 KB strings, NUL bytes, and paths with
// "..", links and bytes that are not UTF-8. Each answers (an error where no
// other answer is right), the host keeps answering, and nothing lands
// outside its own folders and the one folder standing for a place the person
// chose: the registered source and all else beside it stay byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/all.hpp"
#include "host_helpers.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

enum class Kind { text, path, word, boolean, i32, u32, i64, u64, text_list, i64_list, decision };

struct Key {
  const char* name;
  Kind kind;
  bool required = true;
  const char* valid = "x";  // a word the command takes (Kind::word)
};

struct CommandArgs {
  const char* cmd;
  std::vector<Key> keys;
  // A check that answers its verdict: the field of the reply that is false
  // when the argument was refused.
  const char* verdict = nullptr;
};

constexpr bool kOptional = false;

// The commands and the arguments each reads. Another registered command
// without a line here fails the test below.
const std::vector<CommandArgs>& commands() {
  const std::vector<Key> card = {{"kind", Kind::word, true, "receipt"},
                                 {"size", Kind::word, true, "portrait"},
                                 {"planIds", Kind::text_list, kOptional},
                                 {"year", Kind::i32, kOptional},
                                 {"collageFileIds", Kind::i64_list, kOptional}};
  auto card_out = card;
  card_out.push_back({"outPath", Kind::path});
  static const std::vector<CommandArgs> all = {
      {"app_prefs", {}},
      {"set_onboarded", {{"done", Kind::boolean}}},
      {"log_ui", {{"level", Kind::text}, {"message", Kind::text}}},
      {"open_url", {{"url", Kind::text}}},
      {"attributions", {}},
      {"storage_plans", {}},
      {"savings", {{"planIds", Kind::text_list}}},
      {"export_diagnostics", {{"outPath", Kind::path}}},
      {"start_thumbnails", {}},
      {"add_source", {{"path", Kind::path}, {"kind", Kind::text, kOptional}}},
      {"list_sources", {}},
      {"scan_running", {}},
      {"start_scan", {}},
      {"cancel_scan", {}},
      {"scan_summary", {}},
      {"start_analysis", {}},
      {"cancel_analysis", {}},
      {"analysis_running", {}},
      {"merge_plan", {{"keeperFileId", Kind::i64}}},
      {"analysis_counts", {}},
      {"review_groups", {{"class", Kind::text}, {"offset", Kind::u64}, {"limit", Kind::u64}}},
      {"analysis_groups", {{"class", Kind::text}, {"offset", Kind::u64}, {"limit", Kind::u64}}},
      {"save_decision", {{"decision", Kind::decision}}},
      {"clear_decision", {{"groupId", Kind::i64}}},
      {"class_rule", {{"class", Kind::text}}},
      {"apply_to_all", {{"class", Kind::text}}},
      {"game_twins", {{"count", Kind::u32}}},
      {"game_photos", {{"dated", Kind::u32}, {"undated", Kind::u32}}},
      {"game_feedback", {{"groupId", Kind::i64}, {"kind", Kind::text}}},
      {"game_suggest_year", {{"fileId", Kind::i64}, {"year", Kind::i32}}},
      {"dates_summary", {}},
      {"clock_offset_decide", {{"bodyKey", Kind::text}, {"accept", Kind::boolean}}},
      {"date_suggestion_decide",
       {{"id", Kind::text}, {"accept", Kind::boolean}, {"year", Kind::i32, kOptional}, {"month", Kind::u32, kOptional}}},
      {"date_folder", {{"folder", Kind::text}, {"year", Kind::i32}, {"month", Kind::u32, kOptional}}},
      {"organize_plan", {}},
      {"organize_set_layout", {{"layout", Kind::word, true, "month"}}},
      {"organize_rename_event", {{"key", Kind::text}, {"name", Kind::text}}},
      {"plan_space", {{"library", Kind::path, kOptional}}, "library_ok"},
      {"set_library", {{"path", Kind::path}}},
      {"apply_summary", {}},
      {"start_apply", {}},
      {"pause_apply", {}},
      {"apply_status", {}},
      {"apply_receipt", {}},
      {"open_library", {}},
      {"manifest_path", {}},
      {"open_manifest", {}},
      {"run_verify", {}},
      {"ai_names_run", {}},
      {"ai_names_cancel", {}},
      {"ai_names_status", {}},
      {"ai_names_set_enabled", {{"enabled", Kind::boolean}}},
      {"ai_names_suggestions", {}},
      {"ai_names_decide",
       {{"eventKey", Kind::text}, {"action", Kind::word, true, "reject"}, {"name", Kind::text, kOptional}}},
      {"start_backup", {{"path", Kind::path}}},
      {"start_backup_verify", {{"path", Kind::path}}},
      {"cancel_backup", {}},
      {"backup_status", {}},
      {"backup_check_target", {{"path", Kind::path}}, "ok"},
      {"backup_records", {}},
      {"source_gate", {{"sourceId", Kind::i64}}},
      {"gate_status", {}},
      {"cloud_proof", {{"sourceId", Kind::i64}}},
      {"cloud_only_items", {{"sourceId", Kind::i64}, {"offset", Kind::u64}, {"limit", Kind::u64}}},
      {"reveal_in_finder", {{"path", Kind::path}}},
      {"render_card", card},
      {"copy_card", card},
      {"save_card", card_out},
      {"share_card", card_out},
      {"certificate", {{"planIds", Kind::text_list}}},
      {"life_map", {{"year", Kind::i32, kOptional}}},
      {"world_outline", {}},
  };
  return all;
}

std::string quoted(const std::string& s) { return dump_json(Json(s)); }

// A harmless value of the key's own type: relative paths, ids of nothing.
std::string base_value(const Key& k) {
  switch (k.kind) {
    case Kind::text:
    case Kind::path: return quoted("x");
    case Kind::word: return quoted(k.valid);
    case Kind::boolean: return "false";
    case Kind::i32:
    case Kind::u32:
    case Kind::i64:
    case Kind::u64: return "0";
    case Kind::text_list:
    case Kind::i64_list: return "[]";
    case Kind::decision: return R"({"group_id":0})";
  }
  return "null";
}

// Values of every other JSON type than the key takes.
std::vector<std::string> wrong_types(const Key& k) {
  std::vector<std::string> out = {"true", "7.0", "-1.5", "{}", R"({"a":1})"};
  switch (k.kind) {
    case Kind::text:
    case Kind::path:
    case Kind::word: out.insert(out.end(), {"7", "[]", R"(["x"])"}); break;
    case Kind::boolean: out = {"1", "0", R"("true")", "[]", "{}", "7.0"}; break;
    case Kind::i32:
    case Kind::u32:
    case Kind::i64:
    case Kind::u64: out.insert(out.end(), {R"("7")", "[]", "[1]", "7e0"}); break;
    case Kind::text_list: out.insert(out.end(), {"7", R"("x")", "[1]", "[null]", R"(["x",[]])"}); break;
    case Kind::i64_list: out.insert(out.end(), {"7", R"("x")", R"(["1"])", "[1.5]", "[null]"}); break;
    case Kind::decision:
      out = {"true", "7", R"("x")", "[]", R"({"group_id":"1"})", R"({"group_id":1.5})",
             R"({"group_id":1,"keeper_file_id":"2"})", R"({"group_id":1,"saved_file_ids":{}})",
             R"({"group_id":1,"saved_file_ids":[1,"2"]})", R"({"keeper_file_id":1})"};
      break;
  }
  return out;
}

std::vector<std::string> out_of_range(const Key& k) {
  switch (k.kind) {
    case Kind::i32: return {"2147483648", "-2147483649", "1e300"};
    case Kind::u32: return {"-1", "4294967296", "-4294967296"};
    case Kind::i64: return {"9223372036854775808", "-9223372036854775809", "18446744073709551616"};
    case Kind::u64: return {"-1", "18446744073709551616", "-9223372036854775809"};
    case Kind::i64_list: return {"[9223372036854775808]", "[1,-9223372036854775809]"};
    case Kind::decision:
      return {R"({"group_id":9223372036854775808})", R"({"group_id":1,"keeper_file_id":18446744073709551616})",
              R"({"group_id":1,"saved_file_ids":[9223372036854775808]})"};
    default: return {};
  }
}

// One request: what it sends and whether an error is the only right answer.
struct Variant {
  std::string name;
  std::string args;
  bool must_fail = true;
};

enum class Edit { set, drop, add };

// The command's keys at harmless values, with `key` set to `value`, left
// out, or added beside them.
std::string object_with(const CommandArgs& c, const std::string& key, const std::string& value, Edit edit = Edit::set) {
  std::vector<std::string> members;
  for (const auto& k : c.keys) {
    if (edit == Edit::drop && k.name == key) continue;
    members.push_back(quoted(k.name) + ":" + (edit == Edit::set && k.name == key ? value : base_value(k)));
  }
  if (edit == Edit::add) members.push_back(quoted(key) + ":" + value);
  return fmt::format("{{{}}}", fmt::join(members, ","));
}

std::vector<Variant> variants(const CommandArgs& c, const std::filesystem::path& dir) {
  std::vector<Variant> out;
  bool any_required = false;
  for (const auto& k : c.keys) any_required = any_required || k.required;
  // Not an object: every key reads as missing.
  for (const char* v : {"[]", R"("x")", "7", "[{}]"}) out.push_back({fmt::format("args {}", v), v, any_required});
  // Extra keys beside harmless values are ignored, never trusted.
  out.push_back({"extra keys", object_with(c, "extra", R"({"path":"/","outPath":"/x"})", Edit::add), false});
  out.push_back({"extra null", object_with(c, "extra_null", "null", Edit::add), false});

  const std::string src = (dir / "src").string();
  const std::string big(100 * 1024, 'a');
  for (const auto& k : c.keys) {
    const std::string name = k.name;
    auto add = [&](const std::string& what, const std::string& value, bool must_fail) {
      out.push_back({fmt::format("{} {}", name, what), object_with(c, name, value), must_fail});
    };
    if (k.required) {
      out.push_back({name + " missing", object_with(c, name, "", Edit::drop), true});
      add("null", "null", true);
    }
    for (const auto& v : wrong_types(k)) add(v, v, true);
    for (const auto& v : out_of_range(k)) add(v, v, true);
    if (k.kind == Kind::text || k.kind == Kind::word || k.kind == Kind::path) {
      const bool word = k.kind == Kind::word;
      add("100 KB", quoted(big), word);
      add("NUL", quoted(std::string(word ? k.valid : "x") + std::string(1, '\0') + "y"), word);
      add("not UTF-8", "\"x\xff\xfe\"", true);
    }
    if (k.kind == Kind::path) {
      // Refused before anything is touched.
      add("empty", quoted("  "), true);
      add("relative", quoted("src/new.png"), true);
      add("relative dots", quoted("../../new.png"), true);
      add("100 KB name", quoted((dir / "other").string() + "/" + big), true);
      add("NUL cut", quoted(src + std::string(1, '\0') + "/../../elsewhere.png"), true);
      add("NUL at end", quoted(src + std::string(1, '\0')), true);
      add("not UTF-8 absolute", "\"" + src + "/\xff\xfe.png\"", true);
      // Paths that reach the source by "..", or through links, and one that
      // leaves it by a link: an answer either way, and the end of the test
      // shows what was written where.
      add("dots into source", quoted((dir / "other/../src/new.png").string()), false);
      add("dots onto source", quoted((dir / "src/sub/../../src").string()), false);
      add("link to source", quoted((dir / "other/link").string()), false);
      add("through link", quoted((dir / "other/link/new.png").string()), false);
      add("link out of source", quoted((dir / "src/back/new.png").string()), false);
      add("dangling link", quoted((dir / "dangling/new.png").string()), false);
      add("file in source", quoted((dir / "src/a.jpg").string()), false);
    }
  }
  return out;
}

TEST(HostileArgsHost, EveryCommandAnswersAndWritesNothingOutsideItsFolders) {
  test::TempDir dir;
  test::TempDir home;
  dir.write("src/a.jpg", "one");
  dir.write("src/sub/b.jpg", "two");
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_directories(dir / "no-handlers");
  std::filesystem::create_symlink(dir / "src", dir / "other/link");
  std::filesystem::create_symlink("../other", dir / "src/back");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  // "other" stands for a folder the person chose to save in: writes there
  // are theirs. Everything else, the source first, is as it was.
  auto watched = [&] {
    auto t = test::tree_state(dir.path());
    const auto other = (dir / "other").string();
    std::erase_if(t, [&](const auto& e) { return e.first == other || e.first.starts_with(other + "/"); });
    return t;
  };
  const auto before = watched();

  // No session bus and no desktop handlers: showing or opening a path fails
  // instead of reaching this machine's desktop.
  test::Host host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                                "XDG_DATA_DIRS=" + (dir / "no-handlers").string(),
                                "PM_HOST_AI_ROOT=" + (dir / "no-handlers").string()});
  ASSERT_EQ(host.call("ping")["ok"], "pong");
  auto added = host.call("add_source", {{"path", (dir / "src").string()}});
  ASSERT_TRUE(added.contains("ok")) << dump_json(added);

  std::size_t sent = 0;
  for (const auto& c : commands()) {
    for (const auto& v : variants(c, dir.path())) {
      SCOPED_TRACE(fmt::format("{} / {}", c.cmd, v.name));
      const Json r = host.call_raw(c.cmd, v.args);
      ++sent;
      ASSERT_TRUE(r.contains("ok") || r.contains("err")) << dump_json(r);
      ASSERT_NE(r.value("err", Json()), "no reply") << "the host stopped answering";
      if (v.must_fail) {
        const bool refused = r.contains("err") || (c.verdict && r["ok"].is_object() && r["ok"].value(c.verdict, true) == false);
        EXPECT_TRUE(refused) << dump_json(r).substr(0, 400);
      }
      const Json alive = host.call("ping");
      ASSERT_EQ(alive.value("ok", Json()), "pong") << "after " << c.cmd << " / " << v.name;
    }
  }
  EXPECT_GT(sent, 1000u);
  RecordProperty("requests", static_cast<int>(sent));

  EXPECT_EQ(host.finish(), 0);
  const auto after = watched();
  for (const auto& [path, state] : after) {
    const auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == state) << "written: " << path;
  }
  for (const auto& [path, state] : before) EXPECT_TRUE(after.contains(path)) << "gone: " << path;
}

// The table above names every registered command: one added later gets its
// line, or this fails.
TEST(HostileArgsHost, TableCoversEveryRegisteredCommand) {
  const auto table = app::all_commands();
  std::size_t known = 0;
  for (const auto& c : commands()) {
    EXPECT_NE(table.find(c.cmd), nullptr) << c.cmd;
    ++known;
  }
  EXPECT_EQ(known, table.size());
}

}  // namespace
}  // namespace pm

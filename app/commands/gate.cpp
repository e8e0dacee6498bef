/*
 * Works out whether a source, or every source of the job, passes the gate, and answers the items
 * behind the verdict. Both commands follow one order under a single hold of the connection: gate
 * tables, run state, library items, backup item, then the accounting of each source. The library
 * and backup results do not depend on a source, so gate_status computes them once and passes them
 * to each accounting.
 */
#include "app/commands/gate.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/state.hpp"
#include "core/sources/source.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

// The tail shared by both refusals of read_id.
constexpr std::string_view kExpected = "expected a signed 64-bit integer (i64)";

Result<std::int64_t> read_id(const Json& v) {
  // The unsigned test comes first because an unsigned number also counts as an integer, and
  // reading one above the signed limit that way would wrap. So 9223372036854775807 is accepted and
  // 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, {}", u, kExpected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Anything that is not an integer ends here, including 5.0 and the text "5"; nothing is
  // converted.
  return fail(fmt::format("invalid type: {}, {}", describe_json(v), kExpected));
}

Result<Json> source_gate(Call& c) {
  auto source_id = parse_id_arg(c.args(), "sourceId");
  if (!source_id) return fail(std::move(source_id.error()));
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  db::JobDatabase& db = *held->db;
  const std::int64_t job = held->job;
  // Done before the gate functions run, so that a job's first call finds the tables in place.
  if (auto made = safety::ensure_gate_tables(db); !made) return fail(log_io_error(made.error()));
  auto sources = load_sources(db, job);
  if (!sources) return fail(log_io_error(sources.error()));
  // Points into the loaded list, which must stay alive and unchanged until the accounting below is
  // done.
  const Source* source = nullptr;
  for (const auto& src : *sources)
    if (src.id == *source_id) source = &src;
  // Only the current job's sources were loaded, so an id from another job is unknown here.
  if (!source) return fail(log_io_error("unknown_source"));
  // The run state is read once and handed to both checks, so library and backup are judged against
  // the same run.
  auto run = safety::apply_run_state(db, job);
  if (!run) return fail(log_io_error(run.error()));
  auto library = safety::gate_library_items(db, job, *run);
  if (!library) return fail(log_io_error(library.error()));
  auto backup = safety::gate_backup_item(db, job, *run, platform::system_volume_queries());
  if (!backup) return fail(log_io_error(backup.error()));
  auto gate = safety::gate_source_accounting(db, job, *source, *library, *backup);
  if (!gate) return fail(log_io_error(gate.error()));
  return source_gate_json(*gate);
}

Result<Json> gate_status(Call& c) {
  auto held = lock_job_db(c);
  if (!held) return fail(std::move(held.error()));
  db::JobDatabase& db = *held->db;
  const std::int64_t job = held->job;
  if (auto made = safety::ensure_gate_tables(db); !made) return fail(log_io_error(made.error()));
  auto run = safety::apply_run_state(db, job);
  if (!run) return fail(log_io_error(run.error()));
  auto library = safety::gate_library_items(db, job, *run);
  if (!library) return fail(log_io_error(library.error()));
  auto backup = safety::gate_backup_item(db, job, *run, platform::system_volume_queries());
  if (!backup) return fail(log_io_error(backup.error()));
  auto sources = load_sources(db, job);
  if (!sources) return fail(log_io_error(sources.error()));
  std::vector<safety::SourceGate> gates;
  gates.reserve(sources->size());
  for (const auto& src : *sources) {
    auto gate = safety::gate_source_accounting(db, job, src, *library, *backup);
    // One source that cannot be computed fails the whole command; no partial list is answered.
    if (!gate) return fail(log_io_error(gate.error()));
    gates.push_back(std::move(*gate));
  }

  // Starts as false when there are no sources, since combining an empty list with "and" would
  // otherwise answer true. One failing source turns the whole verdict false.
  bool safe = !gates.empty();
  for (const auto& g : gates) safe = safe && g.safe;
  std::string explanation;
  if (gates.empty()) {
    explanation = "No sources yet.";
  } else if (safe) {
    explanation =
        "Safe to erase your sources: every file is accounted for, the new library read back cleanly, and a checked "
        "backup is on another disk.";
  } else {
    // Falls back to an empty text when no failing reason is found.
    explanation = safety::first_failing_reason(0, 2, gates).value_or("");
  }
  Json list = Json::array();
  for (const auto& g : gates) list.push_back(source_gate_json(g));
  Json out = Json::object();
  out["safe"] = safe;
  out["sources"] = std::move(list);
  out["explanation"] = std::move(explanation);
  return out;
}

}  // namespace

Result<std::int64_t> parse_id_arg(const Args& args, std::string_view key) {
  return args.record<std::int64_t>(key, read_id);
}

Json gate_item_json(const safety::GateItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["pass"] = item.pass;
  j["reason"] = item.reason;
  // An item without a time keeps its key, with null as the value.
  j["at"] = item.at ? Json(*item.at) : Json(nullptr);
  return j;
}

Json source_gate_json(const safety::SourceGate& gate) {
  Json j = Json::object();
  j["source_id"] = gate.source_id;
  j["source_path"] = gate.source_path;
  j["source_kind"] = gate.source_kind;
  j["safe"] = gate.safe;
  Json items = Json::array();
  for (const auto& i : gate.items) items.push_back(gate_item_json(i));
  j["items"] = std::move(items);
  j["explanation"] = gate.explanation;
  return j;
}

void register_gate_commands(CommandTable& table) {
  table.add("source_gate", Mode::async, source_gate);
  table.add("gate_status", Mode::async, gate_status);
}

}  // namespace pm::app

// The safe-to-erase gate's commands, both asynchronous and holding the
// command connection from the table batches to the last count:
// `source_gate` answers one source's checklist, `gate_status` every
// source's with one verdict over them all. Failures met while the
// connection is held are logged at ERROR and answered as their text; a
// refused argument and a poisoned connection's text are answered unlogged.
// `parse_id_arg` is the shared reader of a signed 64-bit id argument.
#pragma once
#include <cstdint>
#include <string_view>

#include "app/dispatcher.hpp"
#include "core/base/json.hpp"
#include "core/safety/gate.hpp"

namespace pm::app {

// The value under `key` as a signed 64-bit integer: any JSON integer from
// -2^63 to 2^63-1. An unsigned integer above that is an invalid value, a
// real number or any other type an invalid type; either refusal names the
// value and the expected i64, inside the dispatcher's argument frame. A
// missing key is the frame's own refusal.
[[nodiscard]] Result<std::int64_t> parse_id_arg(const Args& args, std::string_view key);

Json gate_item_json(const safety::GateItem& item);
Json source_gate_json(const safety::SourceGate& gate);

// Registers `source_gate` and `gate_status`.
void register_gate_commands(CommandTable& table);

}  // namespace pm::app

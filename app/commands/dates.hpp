// The date decision commands, all asynchronous, each holding the command
// connection from its first use until it answers (the rebuild of the
// effective dates included) and working on the current job:
// `dates_summary` answers what the effective dates repaired and what waits
// for a decision; `clock_offset_decide` accepts or rejects a proposed camera
// clock offset; `date_suggestion_decide` accepts or rejects a date
// suggestion, optionally with another year or month; `date_folder` proposes
// a year (and month) for a whole undated folder of the plan.
// A decision is refused once the library build has started; the summary
// stays readable. Every decision is stored, then raises the dates revision
// and rebuilds the effective dates; a failure after the store leaves the
// decision stored. Every failure of a body is logged at ERROR and answered
// as its text; a poisoned connection answers the lock's text unlogged.
#pragma once

#include "app/dispatcher.hpp"

namespace pm::app {

// Registers `dates_summary`, `clock_offset_decide`, `date_suggestion_decide`
// and `date_folder`.
void register_date_commands(CommandTable& table);

}  // namespace pm::app

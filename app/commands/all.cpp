/*
 * Builds the command table by passing one empty CommandTable through the register function of each
 * included module and returning it.
 */
#include "app/commands/all.hpp"

#include "app/commands/ai_names.hpp"
#include "app/commands/analysis.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/backup.hpp"
#include "app/commands/dates.hpp"
#include "app/commands/diagnostics.hpp"
#include "app/commands/games.hpp"
#include "app/commands/gate.hpp"
#include "app/commands/organize.hpp"
#include "app/commands/library.hpp"
#include "app/commands/reveal.hpp"
#include "app/commands/review.hpp"
#include "app/commands/scan.hpp"
#include "app/commands/sources.hpp"
#include "app/commands/storage_plans.hpp"
#include "app/commands/verify.hpp"
#include "app/jobs/thumbs_job.hpp"

namespace pm::app {

// A new command module needs both its include above and its call here; with the include alone its
// commands would be absent from the table. The table is returned by value, so each call builds a
// fresh one that the caller owns.
CommandTable all_commands() {
  CommandTable t;
  register_app_commands(t);
  register_storage_plan_commands(t);
  register_diagnostics_commands(t);
  register_thumbnail_commands(t);
  register_source_commands(t);
  register_scan_commands(t);
  register_analysis_commands(t);
  register_review_commands(t);
  register_game_commands(t);
  register_date_commands(t);
  register_organize_commands(t);
  register_library_commands(t);
  register_verify_commands(t);
  register_ai_names_commands(t);
  register_backup_commands(t);
  register_gate_commands(t);
  register_cloud_commands(t);
  register_reveal_commands(t);
  return t;
}

}  // namespace pm::app

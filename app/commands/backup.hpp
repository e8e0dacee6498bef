// The backup commands. Synchronous: `start_backup` and `start_backup_verify`
// (argument `path`; null once the thread runs, else "not_absolute", the
// poisoned-lock text, "backup_running", "busy" while a build, scan or
// comparison runs, "no_library", "library_not_finished", a refusal of the
// location check or the database's text), `cancel_backup` (whether a
// running backup was asked to stop) and `backup_status` (the running job's
// progress or null). Asynchronous: `backup_check_target` (argument `path`;
// {folder, ok, refused} for the folder a backup chosen there would go to)
// and `backup_records` (the job's runs, newest first).
#pragma once

#include "app/dispatcher.hpp"

namespace pm::app {

void register_backup_commands(CommandTable& table);

}  // namespace pm::app

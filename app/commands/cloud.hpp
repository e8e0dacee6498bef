// The cloud exit commands, both asynchronous and holding the command
// connection for the whole computation: `cloud_proof` answers the account
// of one cloud service (the service of the source the page names, over all
// of that service's sources), `cloud_only_items` pages through the items no
// other source had. Failures met while the connection is held are logged at
// ERROR and answered as their text; refused arguments and a poisoned
// connection's text are answered unlogged.
#pragma once
#include "app/dispatcher.hpp"
#include "core/base/json.hpp"
#include "core/leave_cloud/items.hpp"
#include "core/leave_cloud/proof.hpp"

namespace pm::app {

Json cloud_proof_json(const leave_cloud::CloudProof& proof);
Json cloud_only_item_json(const leave_cloud::CloudOnlyItem& item);

// Registers `cloud_proof` and `cloud_only_items`.
void register_cloud_commands(CommandTable& table);

}  // namespace pm::app

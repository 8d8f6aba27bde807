// The sync command (the fleet's replication agent) in the tool's table.
#pragma once

#include "commands.h"

namespace tavotool {

void AddSyncCommand(CLI::App& app, std::string& file, Command& run);
// The live database's fleet agent in words ("pid 12 of fleet f, connected
// since ..., lag 0 ms, ..."), or "" when it never had one.
std::string AgentText(hOBJECT db);

}  // namespace tavotool

// The subcommands. Each Add* registers its options on the parent and, when it
// is the one given, stores what to run in `action` (run after parsing, so
// every argument is checked before the card is touched).
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace dq4410cli {

using Action = std::function<int()>;

void AddListCommand(CLI::App& app, Action& action);
void AddInfoCommand(CLI::App& app, Action& action);
void AddReadCommand(CLI::App& app, Action& action);
void AddRecordCommand(CLI::App& app, Action& action);
void AddDatCommands(CLI::App& app, Action& action);
void AddIoCommands(CLI::App& app, Action& action);
// dq4410 remote: the cards of another machine through ssh.
void AddRemoteCommand(CLI::App& app, Action& action);
// dat export, under the dat command.
void AddDatExportCommand(CLI::App* dat, Action& action);

}  // namespace dq4410cli

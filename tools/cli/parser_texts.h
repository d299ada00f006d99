// What the argument parser (CLI11) says, in the tool's voice: its help
// frame and its errors in the user's language, each error on one line that
// starts "dq4410: " and names the --help to read, like the tool's own.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace dq4410cli {

// Translates the help frame (labels, headings, the -h and --version texts)
// and installs the error text below. Call on the top command before any
// subcommand is added: subcommands take these from it.
void SetUpParserTexts(CLI::App& app, const std::string& version);

// The same for the subcommands of `app`, once they are all added.
void ParserTextsOfSubcommands(CLI::App& app);

// The help of `app` followed by every command's own (--help-all, what
// the manual page is made from).
std::string AllCommandsHelp(const CLI::App& app);

// The line the tool prints for a parse error `e` met under `app`.
std::string ParseErrorLine(const CLI::App& app, const CLI::Error& e);

}  // namespace dq4410cli

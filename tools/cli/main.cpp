// dq4410: acquire, record and convert from the command line.
//   dq4410 list | read | record | dat info | dat export | ao | dio read | dio write | info | remote
// Exit status: 0 done, 1 the card or the run failed, 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <string>

#include "card.h"
#include "commands.h"
#include "messages.h"
#include "parser_texts.h"

namespace {

// "dq4410 lst": CLI11 alone would call it an argument it did not expect. A
// word where a command belongs that names none is an unknown command, said
// with the commands there are.
bool ReportUnknownCommand(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    std::string path = "dq4410";
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-') return false;  // options: CLI11 judges them
        const auto subcommands = level->get_subcommands([](CLI::App*) { return true; });
        if (subcommands.empty()) return false;
        CLI::App* next = nullptr;
        std::string names;
        for (CLI::App* sub : subcommands) {
            if (sub->check_name(word)) next = sub;
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (!next) {
            const std::string line =
                dq4410cli::Format(_("%s: unknown command '%s'; the commands are: %s (see %s --help)"),
                                  path.c_str(), word, names.c_str(), path.c_str());
            std::fprintf(stderr, "%s\n", dq4410cli::ToTerminal(line).c_str());
            return true;
        }
        path += " " + next->get_name();
        level = next;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dq4410cli;
    SetUpMessages();

    CLI::App app{_("dq4410 — drive DQ4410 acquisition cards from the command line"), "dq4410"};
    SetUpParserTexts(app, "dq4410 " DQ4410_VERSION);
    app.require_subcommand(1);
    Action action;
    AddListCommand(app, action);
    AddReadCommand(app, action);
    AddRecordCommand(app, action);
    AddDatCommands(app, action);
    AddIoCommands(app, action);
    AddInfoCommand(app, action);
    AddRemoteCommand(app, action);
    ParserTextsOfSubcommands(app);
    // Every command's options on one page (what dq4410(1) is made from);
    // added last, so the subcommands do not take it over.
    app.add_flag_callback(
        "--help-all",
        [&app] {
            std::fputs(ToTerminal(AllCommandsHelp(app)).c_str(), stdout);
            throw CLI::Success();
        },
        _("Print the help of every command and exit"));

    if (ReportUnknownCommand(app, argc, argv)) return kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        std::fputs(ToTerminal(out.str()).c_str(), stdout);
        std::fputs(ToTerminal(err.str()).c_str(), stderr);
        return code == 0 ? kExitOk : kExitUsage;
    }
    try {
        return action ? action() : kExitUsage;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dq4410: %s\n", ToTerminal(e.what()).c_str());
        return kExitUsage;
    } catch (const LibraryError& e) {
        ReportLibraryError(e);
        // A rate the card cannot take is a bad argument, whoever noticed it.
        return e.code() == DQ4410_ERR_FREQUENCY ? kExitUsage : kExitFailed;
    } catch (const std::bad_alloc&) {
        ReportLibraryError(LibraryError(DQ4410_ERR_OUT_OF_MEMORY));
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dq4410: %s\n", ToTerminal(e.what()).c_str());
        return kExitFailed;
    }
}

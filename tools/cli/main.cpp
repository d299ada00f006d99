// dq4410: acquire, record and convert from the command line.
//   dq4410 list | read | record | dat info | dat export | ao | dio read | dio write
// Exit status: 0 done, 1 the card or the run failed, 2 bad arguments.
#include <clocale>
#include <cstdio>
#include <exception>

#include "card.h"
#include "commands.h"

int main(int argc, char** argv) {
    using namespace dq4410cli;
    std::setlocale(LC_ALL, "");

    CLI::App app{"dq4410 — drive DQ4410 acquisition cards from the command line", "dq4410"};
    app.require_subcommand(1);
    Action action;
    AddListCommand(app, action);
    AddReadCommand(app, action);
    AddRecordCommand(app, action);
    AddDatCommands(app, action);
    AddIoCommands(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    try {
        return action ? action() : kExitUsage;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dq4410: %s\n", e.what());
        return kExitUsage;
    } catch (const LibraryError& e) {
        ReportLibraryError(e);
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dq4410: %s\n", e.what());
        return kExitFailed;
    }
}

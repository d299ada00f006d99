// dq4410-simctl: control client of dq4410-simd.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "wire/control.h"
#include "wire/device_dir.h"
#include "wire/socket_io.h"

using namespace dq4410;
namespace control = dq4410::wire::control;

namespace {

// Printed when no command is given and also handed to the option parser. Command names are checked
// by the simulator in Server::control, so a command added there appears here only if this text is
// edited too.
const char* kUsage =
    "usage: dq4410-simctl [--dir DIR] COMMAND ... | --version\n"
    "  packets CARD                 packets received on pipes 0 and 1: \"PIPE HEX\" per line\n"
    "  timed-packets CARD           the same with the arrival time: \"PIPE MICROSECONDS HEX\"\n"
    "                               (the monotonic clock)\n"
    "  clear CARD                   forget the packet log\n"
    "  state CARD                   the card's state as one JSON line\n"
    "  fault CARD PIPE fail|stall|stall-after:N|fail-once-after:N|none\n"
    "                               transfers on PIPE fail / block until cancelled /\n"
    "                               pass N more, then block / work\n"
    "  unplug CARD | plug CARD      the card leaves / rejoins the enumeration\n"
    "  set CARD KEY=VALUE ...       set inputs and other card settings (see keys)\n"
    "  keys CARD                    the keys of set\n"
    "  cards                        the number of cards\n";

}  // namespace

// The exit status is 2 for wrong usage found here, 1 when no simulator serves the directory or it
// doesn't answer, and otherwise the code that came with the answer.
int main(int argc, char** argv) {
    std::string dir = wire::deviceDirectory();
    // Options come before the command; the command and its arguments go to
    // the simulator as they are.
    CLI::App app{"control client of dq4410-simd", "dq4410-simctl"};
    app.set_help_flag("--help");
    // Parsing stops at the first word that is not an option: `--dir /tmp/x set 0 di=5` leaves set,
    // 0 and di=5 in remaining().
    app.prefix_command();
    server::addDirOption(app, dir);
    // Zero or more ends the run with that status; a negative result lets it go on.
    if (int rc = server::parseCommandLine(app, "dq4410-simctl", kUsage, argc, argv); rc >= 0) return rc;
    const std::vector<std::string> args = app.remaining();
    // An option the parser doesn't know is left as the first remaining word and would otherwise be
    // sent to the simulator as a command.
    if (!args.empty() && args[0].rfind("--", 0) == 0) {
        std::fprintf(stderr, "dq4410-simctl: bad option '%s'\n", args[0].c_str());
        return 2;
    }
    if (args.empty()) {
        std::fputs("dq4410-simctl: no command\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.size() > control::kMaxArgs) {
        std::fputs("dq4410-simctl: too many arguments\n", stderr);
        return 2;
    }
    for (const std::string& a : args) {
        if (a.size() > control::kMaxArgLength) {
            std::fputs("dq4410-simctl: argument too long\n", stderr);
            return 2;
        }
    }

    uint32_t code = 1;
    std::string text;
    switch (control::ask(dir, args, &code, &text)) {
    case control::AskResult::NoServer:
        // errno still holds the reason from ask(), so no call that may change it can come before
        // this test.
        if (errno == ENAMETOOLONG) {
            std::fprintf(stderr, "dq4410-simctl: directory path too long: %s\n", dir.c_str());
            return 2;
        }
        std::fprintf(stderr, "dq4410-simctl: no simulator serves %s\n", dir.c_str());
        return 1;
    case control::AskResult::NoAnswer:
        std::fprintf(stderr, "dq4410-simctl: the simulator at %s did not answer\n", dir.c_str());
        return 1;
    case control::AskResult::Answered:
        break;
    }
    // Written by length, so the text needs no terminator and a percent sign in it has no effect.
    std::fwrite(text.data(), 1, text.size(), code == 0 ? stdout : stderr);
    return int(code);
}

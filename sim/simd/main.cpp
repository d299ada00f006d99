// dq4410-simd: simulated DQ4410 cards.
//   dq4410-simd [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/card_options.h"
#include "server.h"
#include "server/server_process.h"
#include "wire/device_dir.h"

using namespace dq4410;

namespace {

const char* kUsage =
    "usage: dq4410-simd [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES] | --version\n"
    "  --dir DIR       device directory (default: $DQ4410_DEVICE_DIR, else the per-user default)\n"
    "  --cards N       number of cards, 0..64 (default 2)\n"
    "  --fast          stream samples as fast as the host reads them\n"
    "  --fifo SAMPLES  size of each card's sample FIFO (default 65536)\n";

}  // namespace

int main(int argc, char** argv) {
    sim::SimOptions options;
    options.dir = wire::deviceDirectory();
    CLI::App app{"simulated DQ4410 cards", "dq4410-simd"};
    sim::addCardOptions(app, {&options.dir, &options.cards, 0, 64, &options.fast, &options.fifoSamples});
    if (int rc = server::parseCommandLine(app, "dq4410-simd", kUsage, argc, argv); rc >= 0) return rc;
    while (options.dir.size() > 1 && options.dir.back() == '/') options.dir.pop_back();

    server::blockStopSignals();
    server::makeParentDirectories(options.dir);
    // An existing directory is used as it is: one that another user owns or
    // may write to, or a symbolic link, is refused, never re-moded.
    if (!wire::makePrivateDirectory(options.dir)) {
        std::fprintf(stderr, "dq4410-simd: cannot use %s as a private directory (%s)\n",
                     options.dir.c_str(),
                     errno == EACCES ? "not a directory of this user that only this user may write to"
                                     : std::strerror(errno));
        return 1;
    }
    sim::Server server(options);
    return server::serveDirectory(
        {"dq4410-simd", "simulator", options.dir, 0600},
        [&](std::string* error) { return server.start(error); }, [&] { server.stop(); });
}

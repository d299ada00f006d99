// dq4410 read --continuous: an acquisition that runs until Ctrl-C, --time or
// --scans, written to standard output block by block as CSV, TSV, WAV or
// raw little-endian samples, for another program to read from a pipe.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "options.h"

namespace dq4410cli {

struct StreamOptions {
    bool continuous = false;
    double seconds = 0;  // 0: until Ctrl-C (or --scans)
    double bufferSeconds = 2.0;
    bool quiet = false;
    int logLevel = 2;  // 0 nothing, 1 errors, 2 warnings, 3 the summary, 4 a line a second
};

// What the read command hands over.
struct StreamRequest {
    AiOptions ai;
    std::string rate;    // empty: the card's default clock
    uint64_t scans = 0;  // 0: no limit
    std::string format;  // csv, tsv, raw, wav
    bool codes = false;
    bool time = false;
    bool noComments = false;
    bool output = false;  // -o was given
    StreamOptions stream;
};

// --continuous, --time, --buffer, -q/--quiet, -l/--loglevel on `read`.
void AddStreamOptions(CLI::App* read, StreamOptions& o);

// Exit status: 0 when the run ended as asked (Ctrl-C, --time, --scans) or
// the reader closed the pipe; LibraryError (status 1) when samples were lost
// (the reader fell so far behind that the library's buffer overflowed) or
// the card failed; UsageError (2) for bad arguments.
int RunStream(const StreamRequest& r);

}  // namespace dq4410cli

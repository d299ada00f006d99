// dq4410 dat info / dat export: inspect and convert recordings (export in
// dat_export.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "commands.h"
#include "messages.h"
#include "dat_file.h"
#include "output_file.h"
#include "table.h"

namespace dq4410cli {

namespace {

// Works from the header and the reader's counts alone and asks for no samples, so the figures
// describe the file without converting anything.
int RunInfo(const std::string& path) {
    datfile::Reader reader;
    OpenRecording(reader, path);
    const datfile::Header& h = reader.header();
    std::printf("file:       %s\n", path.c_str());
    std::printf("size:       %llu bytes\n", static_cast<unsigned long long>(reader.fileSize()));
    std::printf("channels:   %u-%u (%u)\n", h.firstChannel, h.lastChannel, h.channels());
    std::printf("range:      %u (%s)\n", h.rangeCode, AiRangeLabel(h.rangeCode).c_str());
    std::printf("rate:       %u samples/s per channel\n", h.sampleRate);
    std::printf("scans:      %llu\n", static_cast<unsigned long long>(reader.scans()));
    // A header with rate 0 gets no duration line, as the division would have no finite result.
    // 25000 scans at 10000 samples/s print 2.500 s.
    if (h.sampleRate > 0) std::printf("duration:   %.3f s\n", double(reader.scans()) / h.sampleRate);
    if (reader.trailingBytes() > 0)
        std::printf("trailing:   %llu bytes (an incomplete scan, not part of the data)\n",
                    static_cast<unsigned long long>(reader.trailingBytes()));
    return kExitOk;
}

}  // namespace

// Parsing only stores the chosen command in action; the caller runs it afterwards. action is
// captured by reference, so it must live until parsing is over.
void AddDatCommands(CLI::App& app, Action& action) {
    CLI::App* dat = app.add_subcommand("dat", _("Inspect and convert recordings (.dat)"));
    dat->require_subcommand(1);

    // Shared ownership keeps the path alive after this function returns: CLI11 writes to it during
    // parsing, and the stored action reads it later still.
    auto infoPath = std::make_shared<std::string>();
    CLI::App* info = dat->add_subcommand("info", _("Show a recording's header, length and duration"));
    info->add_option("FILE", *infoPath, _("The recording"))->required();
    info->callback([infoPath, &action] { action = [infoPath] { return RunInfo(*infoPath); }; });

    AddDatExportCommand(dat, action);
}

}  // namespace dq4410cli

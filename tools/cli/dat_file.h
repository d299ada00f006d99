// Recordings (.dat) as the tool reports their failures: the shared reader
// and writer answer a status and errno, the commands throw LibraryError with
// the library's file codes.
#pragma once

#include <cstdint>
#include <string>

#include "dat_reader.h"
#include "args.h"
#include "dat_writer.h"

namespace dq4410cli {

// Opens and checks a recording; throws LibraryError (file open failed / not
// this file type) with the reason.
void OpenRecording(datfile::Reader& reader, const std::string& path);

// The writer's last failure as LibraryError (file creation failed) with the
// system's reason; `name` is what messages call the file.
[[noreturn]] void ThrowWriteFailure(const datfile::Writer& writer, const std::string& name);

// The header of a recording of the span's channels on range at rate
// samples/s per channel (a whole number: the header keeps the rate asked for).
datfile::Header RecordingHeader(const ChannelSpan& span, unsigned range, double rate);

// A whole recording (header, then `scans` scans) on fd, synced; throws as
// ThrowWriteFailure.
void WriteWholeRecording(int fd, const datfile::Header& header, const uint32_t* codes, uint64_t scans,
                         const std::string& name);

}  // namespace dq4410cli

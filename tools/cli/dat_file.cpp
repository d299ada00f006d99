#include "dat_file.h"

#include <cstring>

#include "card.h"
#include "messages.h"

namespace dq4410cli {

void OpenRecording(datfile::Reader& reader, const std::string& path) {
    switch (reader.Open(path)) {
    case datfile::OpenFault::None:
        return;
    case datfile::OpenFault::Open:
        throw LibraryError(DQ4410_ERR_FILE_OPEN, path + ": " + std::strerror(reader.error()));
    case datfile::OpenFault::NotRegular:
        throw LibraryError(DQ4410_ERR_FILE_OPEN, Format(_("%s: not a regular file"), path.c_str()));
    case datfile::OpenFault::Short:
        throw LibraryError(DQ4410_ERR_FILE_TYPE,
                           Format(_("%s: shorter than a recording's header"), path.c_str()));
    case datfile::OpenFault::NotRecording:
        throw LibraryError(DQ4410_ERR_FILE_TYPE, Format(_("%s: not a DQ4410 recording"), path.c_str()));
    case datfile::OpenFault::Channels:
        throw LibraryError(DQ4410_ERR_FILE_TYPE, Format(_("%s: channels outside 0..15"), path.c_str()));
    }
    throw LibraryError(DQ4410_ERR_FILE_OPEN, path);
}

void ThrowWriteFailure(const datfile::Writer& writer, const std::string& name) {
    throw LibraryError(DQ4410_ERR_FILE_CREATE, name + ": " + std::strerror(writer.error()));
}

datfile::Header RecordingHeader(const ChannelSpan& span, unsigned range, double rate) {
    datfile::Header header;
    header.firstChannel = span.first;
    header.lastChannel = span.last;
    header.rangeCode = range;
    header.sampleRate = uint32_t(rate);
    return header;
}

void WriteWholeRecording(int fd, const datfile::Header& header, const uint32_t* codes, uint64_t scans,
                         const std::string& name) {
    datfile::Writer writer;
    writer.Attach(fd);
    if (!writer.WriteHeader(header) || !writer.AppendScans(codes, scans) || !writer.Sync())
        ThrowWriteFailure(writer, name);
}

}  // namespace dq4410cli

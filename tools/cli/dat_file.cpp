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

}  // namespace dq4410cli

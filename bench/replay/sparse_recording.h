// What the replay benchmarks stand on: the library bound, the replay's
// summary cache in a private folder, and there a sparse 4 GiB recording of
// 16 channels at 15 625 Hz (every code 0 but a few one-sample spikes), so
// the figures need no 4 GiB of disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "replay_index.h"
#include "shell/dq4410_binding.h"

namespace replaybench {

constexpr uint64_t kFileSize = uint64_t(4) << 30;
constexpr uint32_t kChannels = 16;
constexpr uint64_t kScans = (kFileSize - 24) / (kChannels * 4);
constexpr uint32_t kSpikeChannel = 5;
constexpr uint32_t kSpikeCode = 8100;

inline void Put32(unsigned char* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = (unsigned char)(v >> (8 * k));
}

// Binds the library, points the summary cache into `dir` and makes
// dir/big.dat with a spike on kSpikeChannel at each scan of `spikes`.
// False, said on stderr after `name`, when any of it fails.
inline bool MakeSparseRecording(const char* name, const QTemporaryDir& dir,
                                const std::vector<uint64_t>& spikes, QString* path) {
    QString error;
    if (!morvik::LoadDQ4410Library(&error)) {
        std::fprintf(stderr, "%s: %s\n", name, qPrintable(error));
        return false;
    }
    morvik::SetSummaryFolder(dir.filePath(QStringLiteral("cache")));
    *path = dir.filePath(QStringLiteral("big.dat"));
    const QByteArray native = QFile::encodeName(*path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    unsigned char h[24];
    const uint32_t header[6] = {24, 0xE0014410u, 0, kChannels - 1, 1, 15625};
    for (int i = 0; i < 6; ++i) Put32(h + 4 * i, header[i]);
    bool ok = fd >= 0 && ::write(fd, h, 24) == 24 && ::ftruncate(fd, off_t(kFileSize)) == 0;
    for (uint64_t s : spikes) {
        unsigned char code[4];
        Put32(code, kSpikeCode);
        ok = ok && ::pwrite(fd, code, 4, off_t(24 + (s * kChannels + kSpikeChannel) * 4)) == 4;
    }
    if (fd >= 0) ::close(fd);
    if (!ok)
        std::fprintf(stderr, "%s: cannot create a sparse 4 GiB file in %s\n", name, qPrintable(dir.path()));
    return ok;
}

}  // namespace replaybench

// Writing recording files for the replay tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace replaytest {

inline void PutLe32(QByteArray& out, uint32_t v) {
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char((v >> 24) & 0xFF)};
    out.append(b, 4);
}

inline QByteArray HeaderBytes(uint32_t first, uint32_t last, uint32_t range, uint32_t rate,
                              uint32_t headerLength = 24, uint32_t magic = 0xE0014410u) {
    QByteArray h;
    PutLe32(h, headerLength);
    PutLe32(h, magic);
    PutLe32(h, first);
    PutLe32(h, last);
    PutLe32(h, range);
    PutLe32(h, rate);
    return h;
}

inline bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

// A recording of `scans` scans whose code for recorded channel i at scan j
// is code(j, i).
inline bool WriteRecording(const QString& path, uint32_t first, uint32_t last, uint32_t range,
                           uint32_t rate, uint32_t scans,
                           const std::function<uint32_t(uint32_t, uint32_t)>& code) {
    QByteArray bytes = HeaderBytes(first, last, range, rate);
    const uint32_t c = last - first + 1;
    bytes.reserve(24 + int(scans) * int(c) * 4);
    for (uint32_t j = 0; j < scans; ++j)
        for (uint32_t i = 0; i < c; ++i) PutLe32(bytes, code(j, i));
    return WriteBytes(path, bytes);
}

// The simulated card's `counter` signal: each channel's code rises by one
// per scan, modulo 8192; channels start apart so they can be told apart.
inline uint32_t CounterCode(uint32_t scan, uint32_t channel) { return (scan + channel * 512u) % 8192u; }

}  // namespace replaytest

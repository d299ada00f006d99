/*
 * Passes header decoding and checking to datfile and derives the window's texts and trackbar range
 * from header and file length. The length gives the points per channel, which in turn feed the
 * points text and the highest trackbar position.
 */
#include "replay_format.h"

#include <cmath>
#include <cstdio>

namespace morvik {

ReplayHeader DecodeReplayHeader(const void* bytes, size_t size) {
    return datfile::DecodeHeader(bytes, size);
}

bool IsReplayableHeader(const void* bytes, size_t size) {
    // Decoding fills missing bytes with zeros, so a short buffer is refused before its words are
    // judged.
    if (bytes == nullptr || size != kReplayHeaderLength) return false;
    return datfile::CheckHeader(datfile::DecodeHeader(bytes, size)) == datfile::HeaderFault::None;
}

uint32_t ReplayChannelCount(const ReplayHeader& header) { return header.channels(); }

QString ReplayFormat(const char* format, double value) {
    // The format must take exactly one double; longer results are cut at 511 characters.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, value);
    return QString::fromUtf8(buf);
}

QString FormatReplayInfoLine(const ReplayHeader& header, const QString& rangeLabel) {
    // The words are unsigned but the line shows them as the C "%d" would.
    QString line = QStringLiteral("首通道:%1,末通道:%2")
                       .arg(int32_t(header.firstChannel))
                       .arg(int32_t(header.lastChannel));
    line += QStringLiteral(",采样频率:%1").arg(int32_t(header.sampleRate));
    // An empty but non-null label still adds the range part.
    if (!rangeLabel.isNull()) line += QStringLiteral(",量程:%1").arg(rangeLabel);
    return line;
}

QString FormatReplayFileLength(uint64_t length) {
    const double l = double(length);
    // The limits are exclusive: 1024 shows as "1024 b", 1536 as "1.50 Kb".
    if (length > (uint64_t(1) << 30)) return ReplayFormat("%.2f Gb", l / double(uint64_t(1) << 30));
    if (length > (uint64_t(1) << 20)) return ReplayFormat("%.2f Mb", l / double(uint64_t(1) << 20));
    if (length > 1024) return ReplayFormat("%.2f Kb", l / 1024.0);
    return ReplayFormat("%.0f b", l);
}

double ReplayPointsPerChannel(uint64_t length, uint32_t channelCount) {
    if (channelCount == 0 || length < kReplayHeaderLength) return 0.0;
    // The length guard keeps this subtraction from wrapping. For 10,030 bytes and 2 channels it
    // gives 2,501 whole codes, hence 1,250.5 points.
    const uint64_t codes = (length - kReplayHeaderLength) / 4;
    return double(codes) / double(channelCount);
}

QString FormatReplayPoints(double points) { return ReplayFormat("%.0f", points); }

int ReplayTrackbarMaximum(double points) {
    // Written as a negation so that NaN also gives 0. Otherwise 1,250.5 points leave 350.5,
    // truncated to 350.
    if (!(points >= double(kReplayWindow))) return 0;
    const double top = std::trunc(points - double(kReplayWindow));
    return top >= kReplayMaxPoints ? int(kReplayMaxPoints) : int(top);
}

}  // namespace morvik

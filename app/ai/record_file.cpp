/*
 * Turns a run's settings into the recording's header and keeps a text file of gaps beside the
 * recording, opened and closed again for each line.
 */
#include "ai/record_file.h"

#include <QDateTime>
#include <QFile>

namespace morvik {

datfile::Header RecordHeader(uint32_t firstCh, uint32_t lastCh, uint32_t range, uint32_t rate) {
    datfile::Header header;
    header.firstChannel = firstCh;
    header.lastChannel = lastCh;
    header.rangeCode = range;
    header.sampleRate = rate;
    return header;
}

std::array<uint8_t, kRecordHeaderLength> BuildRecordHeader(uint32_t firstCh, uint32_t lastCh,
                                                           uint32_t range, uint32_t rate) {
    return datfile::EncodeHeader(RecordHeader(firstCh, lastCh, range, rate));
}

QString RecordGapsPath(const QString& recordingPath) { return recordingPath + QStringLiteral(".gaps.txt"); }

bool MarkRecordingGap(const QString& recordingPath, uint64_t scan, const QString& reason) {
    QFile gaps(RecordGapsPath(recordingPath));
    // Tested before opening, because opening creates the file. An existing empty file still gets
    // the title line.
    const bool fresh = !gaps.exists() || gaps.size() == 0;
    if (!gaps.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return false;
    QByteArray line;
    if (fresh) line += "# scan\ttime\treason: samples were lost between scan-1 and scan\n";
    line += QByteArray::number(qulonglong(scan)) + '\t' +
            QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + '\t' + reason.toUtf8() + '\n';
    // The write goes through a buffer, so a full disk may show only at the flush; both must
    // succeed for the line to count as written.
    return gaps.write(line) == line.size() && gaps.flush();
}

}  // namespace morvik

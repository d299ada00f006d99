#include "replay_gaps.h"

#include <algorithm>

#include <QFile>


namespace morvik {

std::vector<std::uint64_t> ReadRecordingGaps(const QString& recordingPath) {
    std::vector<std::uint64_t> gaps;
    // The name the recorder gives it (RecordGapsPath in ai/record_file.h).
    QFile file(recordingPath + QStringLiteral(".gaps.txt"));
    // A gap file is a few lines; anything far larger is not one.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > (qint64(16) << 20)) return gaps;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const qsizetype tab = line.indexOf('\t');
        bool ok = false;
        const qulonglong scan = (tab < 0 ? line : line.left(tab)).trimmed().toULongLong(&ok);
        if (ok) gaps.push_back(scan);
    }
    std::sort(gaps.begin(), gaps.end());
    gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
    return gaps;
}

}  // namespace morvik

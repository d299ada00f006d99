/*
 * Writes a range of scans, or the picture a widget shows, to a file. One static table describes
 * the formats; WriteScopeData refuses its rows marked as pictures, which belong to
 * WriteScopePicture. Both functions fill a temporary file in the target's directory and rename it
 * over the target as the last step that can fail. A failure returns false and puts the reason in
 * the caller's optional error string.
 */
#include "scope_export.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTemporaryFile>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "export_formats.h"
#include "scope_ids.h"

namespace morvik {

namespace {

// Control numbers of the formats added to "导出" after CSV and PNG.
constexpr int IDC_EXPORT_TSV = 1291;
constexpr int IDC_EXPORT_WAV = 1292;
constexpr int IDC_EXPORT_SR = 1293;
constexpr int IDC_EXPORT_H5 = 1294;
constexpr int IDC_EXPORT_DAT = 1295;

// Returns false in every case, so a caller can store the reason and leave in one statement; a null
// error drops the text.
bool Failed(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

// Built on the first call and kept until the program ends, so pointers into it stay valid. The key
// of a data row is also the name given to formats::FindFormat.
const std::vector<ScopeExportFormat>& ScopeExportFormats() {
    static const std::vector<ScopeExportFormat> table = {
        {IDC_EXPORT_CSV, "csv", QStringLiteral("CSV数据(时间、电压)"), QStringLiteral("csv"),
         QStringLiteral("CSV文件(*.csv)"), false},
        {IDC_EXPORT_TSV, "tsv", QStringLiteral("TSV数据(制表符分隔)"), QStringLiteral("tsv"),
         QStringLiteral("TSV文件(*.tsv)"), false},
        {IDC_EXPORT_WAV, "wav", QStringLiteral("WAV音频(32位浮点，电压)"), QStringLiteral("wav"),
         QStringLiteral("WAV文件(*.wav)"), false},
        {IDC_EXPORT_SR, "sr", QStringLiteral("sigrok会话(PulseView)"), QStringLiteral("sr"),
         QStringLiteral("sigrok会话(*.sr)"), false},
        {IDC_EXPORT_H5, "h5", QStringLiteral("HDF5(原始码与换算)"), QStringLiteral("h5"),
         QStringLiteral("HDF5文件(*.h5 *.hdf5)"), false},
        {IDC_EXPORT_DAT, "dat", QStringLiteral("记录文件(.dat)"), QStringLiteral("dat"),
         QStringLiteral("Save File(*.dat)"), false},
        {IDC_EXPORT_PNG, "png", QStringLiteral("PNG图片(当前显示)"), QStringLiteral("png"),
         QStringLiteral("PNG图片(*.png)"), true},
    };
    return table;
}

// The match is exact and case-sensitive: "csv" is found, "CSV" gives null.
const ScopeExportFormat* FindScopeExportFormat(const char* key) {
    for (const ScopeExportFormat& f : ScopeExportFormats())
        if (qstrcmp(f.key, key) == 0) return &f;
    return nullptr;
}

bool WriteScopeData(const ScopeExportFormat& format, const QString& path, IScopeSource& source,
                    ScanRange range, const std::vector<std::uint32_t>& channels, LsbToVoltFn convert,
                    const QString& sourceName, QString* error) {
    const formats::FormatInfo* info = formats::FindFormat(format.key);
    if (format.picture || info == nullptr) return Failed(error, QStringLiteral("不是数据格式"));
    if (convert == nullptr) return Failed(error, QStringLiteral("量程无法换算为电压"));
    const ScopeFacts facts = source.Facts();
    const std::uint32_t width = facts.ChannelCount();
    formats::RecordingInfo meta;
    std::vector<std::uint32_t> columns;
    for (std::uint32_t ch : channels)
        if (ch >= facts.first && ch <= facts.last) {
            // The file records the channel number, the copy loop needs its offset in a scan. With
            // first 4 and last 7, channel 6 becomes column 2 and channel 9 is dropped.
            meta.channels.push_back(ch);
            columns.push_back(ch - facts.first);
        }
    if (meta.channels.empty()) return Failed(error, QStringLiteral("没有显示的通道"));
    meta.rangeCode = facts.rangeCode;
    meta.rate = facts.rate;
    meta.firstScan = range.first;
    meta.source = sourceName.toStdString();
    // Gaps are stored relative to the first exported scan: in 100 scans from 500, a gap at 520
    // becomes 20. One at exactly 500 is left out, as the break lies before the first scan written.
    for (std::uint64_t gap : source.GapScans())
        if (gap > range.first && gap < range.first + range.count)
            meta.gaps.push_back({gap - range.first, 0});
    // Turns the converter's zero-for-success result into the writer's bool; fewer values than
    // asked for also count as failure.
    formats::ToVolts toVolts = [convert](unsigned code, const std::uint32_t* codes, std::size_t count,
                                         double* volts) {
        unsigned converted = 0;
        return convert(code, codes, unsigned(count), volts, unsigned(count), &converted) == 0 &&
               converted == count;
    };
    std::unique_ptr<formats::SampleWriter> writer = formats::MakeWriter(info->format, meta, toVolts);

    // Beside the target, renamed over it at the end.
    const QFileInfo target(path);
    // Staying in the target's directory keeps the final rename within one file system, which
    // std::rename needs.
    QTemporaryFile temp(target.absolutePath() + QLatin1Char('/') + target.fileName() +
                        QStringLiteral(".XXXXXX.part"));
    if (!temp.open()) return Failed(error, temp.errorString());
    const QString tempPath = temp.fileName();
    // Only the unique name is wanted, as the writer opens the path itself. The temp object still
    // deletes the file on every early return.
    temp.close();
    if (!writer->Open(tempPath.toStdString()))
        return Failed(error, QString::fromStdString(writer->error()));
    std::vector<std::uint32_t> picked;
    bool ok = true;
    ForEachChunk(
        source, range,
        [&](const std::uint32_t* codes, std::uint64_t scans) {
            // The callback returns nothing, so after a failed write the remaining chunks are
            // passed over here.
            if (!ok) return;
            picked.resize(std::size_t(scans) * columns.size());
            // Codes are interleaved by scan. With width 8 and columns {2, 5}, scan 3 takes codes
            // 26 and 29 into picked[6] and picked[7].
            for (std::uint64_t s = 0; s < scans; ++s)
                for (std::size_t c = 0; c < columns.size(); ++c)
                    picked[s * columns.size() + c] = codes[s * width + columns[c]];
            ok = writer->Write(picked.data(), scans);
        },
        16384);
    // Finish stands first so that it is called even after a failed write.
    if (!writer->Finish() || !ok) return Failed(error, QString::fromStdString(writer->error()));
    if (std::rename(tempPath.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0)
        return Failed(error, QString::fromLocal8Bit(std::strerror(errno)));
    // The temporary name is gone after the rename, so there is nothing left to remove.
    temp.setAutoRemove(false);
    return true;
}

QString ScopeCaption(const QString& sourceName, const ScopeFacts& facts, ScanRange range) {
    QStringList parts;
    if (!sourceName.isEmpty()) parts << sourceName;
    if (facts.rate > 0) {
        parts << QStringLiteral("%1 Hz").arg(facts.rate, 0, 'f',
                                             facts.rate == std::floor(facts.rate) ? 0 : 3);
        const double t0 = double(range.first) / facts.rate;
        // This is the time of the last scan, not the end of the range: 200 scans from 100 at 1000
        // Hz end at 0.299 s. An empty range repeats t0 instead of wrapping below zero.
        const double t1 = double(range.first + (range.count ? range.count - 1 : 0)) / facts.rate;
        parts << QStringLiteral("%1 s – %2 s").arg(t0, 0, 'f', 6).arg(t1, 0, 'f', 6);
    }
    parts << QStringLiteral("%1 次扫描").arg(qulonglong(range.count));
    return parts.join(QStringLiteral("  ·  "));
}

bool WriteScopePicture(QWidget* shown, const QString& path, const QString& caption, QString* error) {
    const QPixmap view = shown->grab();
    const QFontMetrics metrics(shown->font());
    const int strip = metrics.height() + 8;
    QImage image(view.width(), view.height() + strip, QImage::Format_RGB32);
    // A new QImage has undefined pixels, and the strip gets no other background.
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.drawPixmap(0, 0, view);
        p.setPen(Qt::black);
        p.setFont(shown->font());
        p.drawText(QRect(4, view.height(), view.width() - 8, strip), Qt::AlignVCenter | Qt::AlignLeft,
                   caption);
    }
    const QFileInfo target(path);
    QTemporaryFile temp(target.absolutePath() + QLatin1Char('/') + target.fileName() +
                        QStringLiteral(".XXXXXX.part"));
    if (!temp.open()) return Failed(error, temp.errorString());
    // The flush brings out write errors while the earlier file is still in place.
    if (!image.save(&temp, "PNG") || !temp.flush()) return Failed(error, temp.errorString());
    temp.close();
    if (std::rename(temp.fileName().toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0)
        return Failed(error, QString::fromLocal8Bit(std::strerror(errno)));
    temp.setAutoRemove(false);
    return true;
}

}  // namespace morvik

/*
 * Makes, stores and reloads the per-block minima and maxima of a recording. A stored summary is a
 * fixed head followed by the raw extents, and loading rebuilds the head it expects from the stamp
 * and header and accepts an identical one only. Building reads the recording front to back in
 * whole blocks. CSummaryBuild runs the build and then the save on a thread, sharing progress and
 * cancel through atomics and handing over the result once its done flag is set.
 */
#include "replay_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "wire/card_model.h"

namespace morvik {

namespace {

constexpr char kMagic[8] = {'M', 'V', 'K', 'M', 'M', 'X', '0', '1'};
constexpr std::uint32_t kVersion = 1;

// A local static is constructed at first use, whatever the initialisation order of other files.
// While it is empty, the standard cache location applies.
QString& FolderOverride() {
    static QString folder;
    return folder;
}

// What a summary file starts with; all little-endian as written on this
// machine (the cache is this machine's own).
struct SummaryHead {
    // The fields leave no padding (8 + 16 + 32 + 24 + 8 = 88 bytes), which lets heads be written
    // raw and compared with memcmp. Keep that so when adding a field, and raise kVersion when the
    // layout changes.
    char magic[8];
    std::uint32_t version;
    std::uint32_t blockScans;
    std::uint32_t fanout;
    std::uint32_t channels;
    std::uint64_t size;
    std::int64_t mtimeNs;
    std::uint64_t inode;
    std::uint64_t device;
    std::uint32_t header[6];
    std::uint64_t blocks;
};

SummaryHead HeadOf(const RecordingStamp& stamp, const datfile::Header& header, std::uint32_t channels,
                   std::uint64_t blocks) {
    // Loading and saving both build their head here, so a field filled in here is stored and
    // checked alike.
    SummaryHead h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.blockScans = CMinMaxIndex::kBlockScans;
    h.fanout = CMinMaxIndex::kFanout;
    h.channels = channels;
    h.size = stamp.size;
    h.mtimeNs = stamp.mtimeNs;
    h.inode = stamp.inode;
    h.device = stamp.device;
    const std::uint32_t words[6] = {header.headerLength, header.magic,     header.firstChannel,
                                    header.lastChannel,  header.rangeCode, header.sampleRate};
    std::memcpy(h.header, words, sizeof words);
    h.blocks = blocks;
    return h;
}

std::uint32_t ChannelsOf(const datfile::Header& header) {
    // Both ends count: channels 2 to 5 make 4. Reversed ends give 0, which the load and build
    // functions refuse.
    return header.lastChannel >= header.firstChannel ? header.lastChannel - header.firstChannel + 1 : 0;
}

}  // namespace

RecordingStamp RecordingStamp::Of(const QString& path) {
    RecordingStamp s;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return s;
    s.size = std::uint64_t(st.st_size);
    // Seconds and nanoseconds are joined in one number, so 5 s and 20 ns become 5000000020 and two
    // writes within the same second can still differ.
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = std::uint64_t(st.st_ino);
    s.device = std::uint64_t(st.st_dev);
    s.valid = true;
    return s;
}

QString SummaryFolder() {
    if (!FolderOverride().isEmpty()) return FolderOverride();
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/morvik/minmax");
}

void SetSummaryFolder(const QString& folder) { FolderOverride() = folder; }

QString SummaryPath(const QString& recording) {
    // A relative and an absolute spelling of one path give the same name. Symbolic links are not
    // resolved, so a link gets a summary of its own.
    const QByteArray absolute = QFile::encodeName(QFileInfo(recording).absoluteFilePath());
    const QByteArray hash = QCryptographicHash::hash(absolute, QCryptographicHash::Sha1).toHex();
    return SummaryFolder() + QLatin1Char('/') + QString::fromLatin1(hash) + QStringLiteral(".mmx");
}

bool LoadSummary(const QString& recording, const RecordingStamp& stamp, const datfile::Header& header,
                 CMinMaxIndex& out) {
    const std::uint32_t channels = ChannelsOf(header);
    if (!stamp.valid || channels == 0 || channels > dq4410::wire::kCard.aiChannels) return false;
    QFile file(SummaryPath(recording));
    if (!file.open(QIODevice::ReadOnly)) return false;
    SummaryHead head{};
    if (file.read(reinterpret_cast<char*>(&head), sizeof head) != qint64(sizeof head)) return false;
    const std::uint64_t scans = datfile::ScansInFile(header, stamp.size);
    // Integer division drops a last incomplete block, just as BuildSummary does; scans beyond it
    // are not in the summary.
    const std::uint64_t blocks = scans / CMinMaxIndex::kBlockScans;
    const SummaryHead want = HeadOf(stamp, header, channels, blocks);
    // The block count is compared too, so the buffer below is sized from the recording's own
    // figures and not from an unchecked file.
    if (std::memcmp(&head, &want, sizeof head) != 0) return false;
    std::vector<CodeExtent> extents(std::size_t(blocks) * channels);
    const qint64 bytes = qint64(extents.size() * sizeof(CodeExtent));
    // A file that is too short or has bytes left over is refused, and `out` is untouched until
    // everything has been read.
    if (file.read(reinterpret_cast<char*>(extents.data()), bytes) != bytes || !file.atEnd()) return false;
    out.Assign(channels, std::move(extents));
    return true;
}

bool SaveSummary(const QString& recording, const RecordingStamp& stamp, const datfile::Header& header,
                 const CMinMaxIndex& index) {
    if (!stamp.valid || index.Channels() == 0) return false;
    if (!QDir().mkpath(SummaryFolder())) return false;
    // QSaveFile writes to a temporary file that replaces the target at commit(); each early return
    // below drops it and leaves an older summary in place.
    QSaveFile file(SummaryPath(recording));
    if (!file.open(QIODevice::WriteOnly)) return false;
    const SummaryHead head = HeadOf(stamp, header, index.Channels(), index.Blocks());
    const std::vector<CodeExtent>& blocks = index.BlockExtents();
    const qint64 bytes = qint64(blocks.size() * sizeof(CodeExtent));
    if (file.write(reinterpret_cast<const char*>(&head), sizeof head) != qint64(sizeof head)) return false;
    if (file.write(reinterpret_cast<const char*>(blocks.data()), bytes) != bytes) return false;
    return file.commit();
}

bool BuildSummary(const QString& recording, const datfile::Header& header, std::uint64_t scans,
                  CMinMaxIndex& out, std::atomic<double>* progress, const std::atomic<bool>* cancel) {
    const std::uint32_t channels = ChannelsOf(header);
    out.Reset(channels);
    if (channels == 0 || channels > dq4410::wire::kCard.aiChannels) return false;
    // Without O_NONBLOCK, opening a named pipe would hang until a writer came; the regular-file
    // test below then turns such paths away.
    const int fd = ::open(QFile::encodeName(recording).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A recording far larger than the cache is read once: its pages are
    // let go behind the read instead of pushing everything else out.
    const bool letGo = std::uint64_t(st.st_size) > (std::uint64_t(1) << 30);
    // Whole blocks only; about 4 MiB per read.
    const std::uint64_t scanBytes = std::uint64_t(channels) * 4;
    // Rounded down to whole blocks, but at least one. If a block were 256 scans of 16 channels, it
    // would take 16384 bytes, giving 256 blocks or 65536 scans per read.
    const std::uint64_t perRead = std::max<std::uint64_t>(1, (std::uint64_t(4) << 20) /
                                                                 (CMinMaxIndex::kBlockScans * scanBytes)) *
                                  CMinMaxIndex::kBlockScans;
    std::vector<std::uint32_t> codes(std::size_t(perRead) * channels);
    // With fewer scans than one block this is 0: the loop is skipped, the division by `end` is
    // never reached, and the build succeeds with no blocks.
    const std::uint64_t end = scans / CMinMaxIndex::kBlockScans * CMinMaxIndex::kBlockScans;
    bool ok = true;
    for (std::uint64_t at = 0; at < end && ok;) {
        // Tested once per read, so a cancel takes effect after the read in progress.
        if (cancel && cancel->load()) {
            ok = false;
            break;
        }
        const std::uint64_t want = std::min(perRead, end - at);
        const off_t offset = off_t(header.headerLength + at * scanBytes);
        std::size_t done = 0;
        const std::size_t bytes = std::size_t(want * scanBytes);
        char* into = reinterpret_cast<char*>(codes.data());
        while (done < bytes) {
            const ssize_t n = ::pread(fd, into + done, bytes - done, offset + off_t(done));
            // pread may answer fewer bytes than asked, so the rest is requested again; an
            // interrupted call is repeated, while 0 (end of file) or another error ends the loop
            // short.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        if (done != bytes) {
            ok = false;
            break;
        }
        out.Append(codes.data(), want);
        if (letGo) ::posix_fadvise(fd, offset, off_t(bytes), POSIX_FADV_DONTNEED);
        at += want;
        if (progress) progress->store(double(at) / double(end));
    }
    ::close(fd);
    if (ok && progress) progress->store(1.0);
    // After a failure `out` may hold the blocks appended so far, so callers must look at the
    // result before using it.
    return ok;
}

CSummaryBuild::CSummaryBuild(const QString& recording, const datfile::Header& header, std::uint64_t scans,
                             const RecordingStamp& stamp) {
    // The arguments are captured by value because the thread outlives this call; `this` is
    // captured too, so the object must stay where it is.
    m_thread = std::thread([this, recording, header, scans, stamp] {
        m_ok = BuildSummary(recording, header, scans, m_index, &m_progress, &m_cancel);
        // The save's result is ignored: without a writable cache the summary is still good for
        // this window.
        if (m_ok) SaveSummary(recording, stamp, header, m_index);
        // Stored last, with release order: a thread that sees Done() true through its acquire load
        // also sees m_ok and m_index complete.
        m_done.store(true, std::memory_order_release);
    });
}

CSummaryBuild::~CSummaryBuild() {
    // Cancel is set before the join, otherwise closing a window would wait for the whole recording
    // to be read.
    m_cancel.store(true);
    if (m_thread.joinable()) m_thread.join();
}

CMinMaxIndex CSummaryBuild::Take() {
    if (!Done()) return {};
    if (m_thread.joinable()) m_thread.join();
    // Moves the index out, so take it once, and ask Succeeded() first, since a failed build may
    // leave a partial one.
    return std::move(m_index);
}

}  // namespace morvik

#include "ai/record_file.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace morvik {

std::array<uint8_t, kRecordHeaderLength> BuildRecordHeader(uint32_t firstCh, uint32_t lastCh,
                                                           uint32_t range, uint32_t rate) {
    datfile::Header header;
    header.firstChannel = firstCh;
    header.lastChannel = lastCh;
    header.rangeCode = range;
    header.sampleRate = rate;
    return datfile::EncodeHeader(header);
}

QString RecordGapsPath(const QString& recordingPath) { return recordingPath + QStringLiteral(".gaps.txt"); }

bool MarkRecordingGap(const QString& recordingPath, uint64_t scan, const QString& reason) {
    QFile gaps(RecordGapsPath(recordingPath));
    const bool fresh = !gaps.exists() || gaps.size() == 0;
    if (!gaps.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return false;
    QByteArray line;
    if (fresh) line += "# scan\ttime\treason: samples were lost between scan-1 and scan\n";
    line += QByteArray::number(qulonglong(scan)) + '\t' +
            QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + '\t' + reason.toUtf8() + '\n';
    return gaps.write(line) == line.size() && gaps.flush();
}

CRecordFile::~CRecordFile() { Close(); }

bool CRecordFile::Create(const QString& path) {
    Close();
    m_lastError = 0;
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        m_lastError = ENOENT;
        return false;
    }
    int fd;
    do {
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    m_fd = fd;
    return true;
}

bool CRecordFile::WriteHeader(uint32_t firstCh, uint32_t lastCh, uint32_t range, uint32_t rate) {
    const auto h = BuildRecordHeader(firstCh, lastCh, range, rate);
    return WriteAll(h.data(), h.size());
}

bool CRecordFile::AppendCodes(const uint32_t* codes, size_t count) {
    // The codes are kept in host order; the file is little-endian, which is
    // what every supported host is.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    return WriteAll(codes, count * sizeof(uint32_t));
}

bool CRecordFile::WriteAll(const void* data, size_t bytes) {
    if (m_fd < 0) {
        m_lastError = EBADF;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(m_fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_lastError = errno;
            return false;
        }
        if (n == 0) {
            m_lastError = ENOSPC;
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

void CRecordFile::Close() {
    if (m_fd >= 0) {
        if (::close(m_fd) != 0 && m_lastError == 0) m_lastError = errno;
        m_fd = -1;
    }
}

}  // namespace morvik

#include "shell/named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace morvik {

// The same folder the driver library keeps its named objects in.
QString LockDirectory() {
    const QByteArray fromEnv = qgetenv("DQ4410_LOCK_DIR");
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    const QByteArray deviceDir = qgetenv("DQ4410_DEVICE_DIR");
    if (!deviceDir.isEmpty()) return QString::fromLocal8Bit(deviceDir) + QStringLiteral("/.locks");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/')) return QString::fromLocal8Bit(runtime) + QStringLiteral("/dq4410-locks");
    return QStringLiteral("/tmp/dq4410-locks-%1").arg(getuid());
}

namespace {

// Creates every missing folder of `path` private to the user.
bool MakePrivateDirs(const QByteArray& path) {
    QByteArray partial;
    for (const QByteArray& part : path.split('/')) {
        if (part.isEmpty()) {
            if (partial.isEmpty()) partial = "/";
            continue;
        }
        if (!partial.isEmpty() && !partial.endsWith('/')) partial += '/';
        partial += part;
        if (mkdir(partial.constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// '/', '%', NUL and a leading '.' are written as %XX, as the library does,
// so a name can neither leave the folder nor hide as a dot file.
QByteArray LockFileName(const QByteArray& name) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '%' || c == 0 || (i == 0 && c == '.')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

bool CNamedObject::Create(const QString& name, bool* alreadyExisted) {
    Close();
    *alreadyExisted = false;
    const QByteArray dir = QFile::encodeName(LockDirectory());
    if (!MakePrivateDirs(dir)) return false;
    const QByteArray path = dir + '/' + LockFileName(QFile::encodeName(name));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *alreadyExisted = errno == EWOULDBLOCK;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void CNamedObject::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);  // drops the lock
        m_fd = -1;
    }
}

}  // namespace morvik

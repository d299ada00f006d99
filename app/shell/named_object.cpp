#include "shell/named_object.h"

#include <unistd.h>

#include <QFile>

#include "userinc/named_lock.h"

namespace morvik {

bool CNamedObject::Create(const QString& name, bool* alreadyExisted) {
    Close();
    // Where the file lives, and how safe that place must be, is the driver
    // library's rule: instance slots and the library's claims sit side by side.
    const int fd = dq4410::named_lock::acquire(QFile::encodeName(name).toStdString(), alreadyExisted);
    if (fd < 0) return false;
    if (*alreadyExisted) {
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

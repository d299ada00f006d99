#include "output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "card.h"
#include "messages.h"

namespace dq4410cli {

namespace {

std::string Reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The directory part and the name part of a path.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// rename() that never replaces a file that appeared meanwhile.
int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// The descriptor a path like /dev/stdout or /proc/self/fd/3 names, or -1.
int NamedDescriptor(const std::string& path) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::string p = prefix;
        if (path.rfind(p, 0) == 0 && path.size() > p.size() &&
            path.find_first_not_of("0123456789", p.size()) == std::string::npos)
            return std::atoi(path.c_str() + p.size());
    }
    return -1;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, bool force, const std::string& input)
    : m_path(path), m_target(path), m_force(force) {
    if (path.empty()) throw UsageError(_("-o: give a file name"));
    // /dev/stdout, /dev/fd/N, /proc/self/fd/N name a descriptor the user set
    // up (a shell's redirection): written as it is.
    if (NamedDescriptor(path) >= 0) {
        m_inPlace = true;
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // a new file
    if (!input.empty()) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
            throw UsageError(Format(_("%s is the file being read: give another output file"),
                                    path.c_str()));
    }
    if (!S_ISREG(st.st_mode)) {
        m_inPlace = true;
        return;
    }
    if (!force) throw UsageError(Format(_("%s exists: give --force to replace it"), path.c_str()));
    // A link to a file: the file it points to is what gets replaced.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) m_target = resolved;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Open() {
    if (m_inPlace) {
        // A descriptor the user named is shared, not opened again: a new open
        // of a redirected file would start at its beginning, under whatever
        // else goes to that descriptor.
        const int named = NamedDescriptor(m_path);
        m_fd = named >= 0 ? ::fcntl(named, F_DUPFD_CLOEXEC, 3)
                          : ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0) throw LibraryError(DQ4410_ERR_FILE_CREATE, Reason(m_path, errno));
        return;
    }
    std::string dir, name;
    SplitPath(m_target, &dir, &name);
    std::string temp = (dir == "/" ? "" : dir) + "/" + name + ".XXXXXX.part";
    m_fd = ::mkostemps(temp.data(), 5, O_CLOEXEC);
    if (m_fd < 0) throw LibraryError(DQ4410_ERR_FILE_CREATE, Reason(m_path, errno));
    m_temp = temp;
    if (::fchmod(m_fd, CreationMode()) != 0) {
        // Keeps mkstemp's 0600: private, which is never wrong for data.
    }
}

std::FILE* OutputFile::stream() {
    if (!m_stream && m_fd >= 0) {
        m_stream = ::fdopen(m_fd, "w");
        if (!m_stream) throw LibraryError(DQ4410_ERR_FILE_CREATE, Reason(m_path, errno));
    }
    return m_stream;
}

bool OutputFile::IsStdout() const {
    struct stat mine {
    }, out{};
    return m_fd >= 0 && ::fstat(m_fd, &mine) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           mine.st_dev == out.st_dev && mine.st_ino == out.st_ino;
}

void OutputFile::Commit() {
    if (m_fd < 0) return;
    int error = 0;
    if (m_stream && (std::fflush(m_stream) != 0 || std::ferror(m_stream))) error = errno ? errno : EIO;
    if (!error && !m_inPlace && ::fsync(m_fd) != 0) error = errno;
    const int closed = m_stream ? std::fclose(m_stream) : ::close(m_fd);
    if (closed != 0 && !error) error = errno;
    m_stream = nullptr;
    m_fd = -1;
    if (error) {
        Discard();
        throw LibraryError(DQ4410_ERR_FILE_CREATE, Reason(m_path, error));
    }
    if (m_inPlace) return;
    const int renamed = m_force ? ::rename(m_temp.c_str(), m_target.c_str())
                                : RenameNoReplace(m_temp.c_str(), m_target.c_str());
    if (renamed != 0) {
        const int why = errno;
        const std::string kept = m_temp;
        m_temp.clear();  // the data stays where it is: the user can still rename it
        if (why == EEXIST)
            throw LibraryError(DQ4410_ERR_FILE_CREATE,
                               Format(_("%s appeared meanwhile and was left alone; the data is in %s"),
                                      m_path.c_str(), kept.c_str()));
        throw LibraryError(DQ4410_ERR_FILE_CREATE,
                           Reason(m_path, why) + Format(_("; the data is in %s"), kept.c_str()));
    }
    m_temp.clear();
}

void OutputFile::Discard() {
    if (m_stream) std::fclose(m_stream);
    else if (m_fd >= 0) ::close(m_fd);
    m_stream = nullptr;
    m_fd = -1;
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
    m_temp.clear();
}

}  // namespace dq4410cli

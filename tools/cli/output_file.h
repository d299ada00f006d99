// An output file (-o FILE) that never costs the user a file they already
// have. A regular file that exists is refused unless the user said --force;
// the new data goes to a temporary file beside it and takes the name only
// once it is complete, so a run that fails to start (no card, a rate the card
// refuses, a card another program holds) or ends early leaves an existing
// file as it was. What is not a regular file (a FIFO, /dev/null, a terminal)
// and what the user named through /dev or /proc (/dev/stdout redirected to a
// file) are written in place: there is nothing to replace.
#pragma once

#include <cstdio>
#include <string>

namespace dq4410cli {

class OutputFile {
public:
    // Checks the target before anything is acquired: throws UsageError when
    // a regular file of that name exists and `force` is false, or when it is
    // the file `input` (a conversion that would read what it writes).
    OutputFile(const std::string& path, bool force, const std::string& input = {});
    ~OutputFile();  // an output never committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file (or opens the special file); throws
    // LibraryError (file creation failed) with the system's reason.
    void Open();
    int fd() const { return m_fd; }
    // A stdio stream over fd(), for text output; owned by this object.
    std::FILE* stream();
    const std::string& path() const { return m_path; }
    // Where the data is being written before Commit: the temporary file, or
    // the special file written in place. For writers that open by name.
    const std::string& writePath() const { return m_temp.empty() ? m_target : m_temp; }
    // A FIFO, device or descriptor the user named: no temporary file, no seeking.
    bool inPlace() const { return m_inPlace; }
    // True when the data goes where standard output goes (-o /dev/stdout):
    // nothing else may be printed there.
    bool IsStdout() const;

    // Flushes, syncs and gives the data the file's name. Throws LibraryError
    // when that fails (the temporary file is then removed; the old file stays).
    void Commit();

private:
    void Discard();

    std::string m_path;    // as the user gave it
    std::string m_target;  // where the data ends up (a link resolved)
    std::string m_temp;    // empty when writing in place
    bool m_force;
    bool m_inPlace = false;
    int m_fd = -1;
    std::FILE* m_stream = nullptr;
};

}  // namespace dq4410cli

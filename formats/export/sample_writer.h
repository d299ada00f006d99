// One exported file: opened on a path (or a stream for the formats that can
// go down a pipe), fed whole scans of interleaved raw codes, finished. Every
// writer takes the same calls, so the CLI, Morvik and the Python package
// write each format through one piece of code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "recording_info.h"

namespace formats {

class SampleWriter {
public:
    virtual ~SampleWriter() = default;
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;

    // Creates (or truncates) the file and writes what comes before the
    // samples. False with error() when that fails.
    virtual bool Open(const std::string& path) = 0;
    // Writes into a stream the caller owns (standard output, a pipe); false
    // for formats that must seek in a regular file.
    virtual bool Attach(std::FILE* stream) {
        (void)stream;
        return Fail("this format needs a regular file, not a stream");
    }
    // `scans` scans of ChannelCount() interleaved codes each.
    virtual bool Write(const std::uint32_t* codes, std::uint64_t scans) = 0;
    // Makes what has been written so far safe on disk (for a recording that
    // runs on): whatever happens next, the file reads back up to here.
    virtual bool Checkpoint() { return true; }
    // Writes what follows the samples and closes the file. False with error()
    // when the data did not all reach the file.
    virtual bool Finish() = 0;

    std::uint64_t scans() const { return m_scans; }
    const std::string& error() const { return m_error; }
    const RecordingInfo& info() const { return m_info; }

protected:
    SampleWriter(RecordingInfo info, ToVolts toVolts)
        : m_info(std::move(info)), m_toVolts(std::move(toVolts)) {}
    bool Fail(const std::string& why) {
        if (m_error.empty()) m_error = why;
        return false;
    }
    // Volts of `count` codes; fails (and says why) for a range without volts.
    bool Volts(const std::uint32_t* codes, std::size_t count, double* volts);

    RecordingInfo m_info;
    ToVolts m_toVolts;
    std::uint64_t m_scans = 0;
    std::string m_error;
};

}  // namespace formats

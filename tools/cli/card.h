// The library as the tool uses it: an open card that closes itself, status
// codes that become exceptions, reported in the user's language.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "args.h"
#include "dq4410.h"

namespace dq4410cli {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the card or the run failed
inline constexpr int kExitUsage = 2;   // bad arguments

// A non-zero status from the library; `detail` adds what the tool knows
// (a file name, the system's reason).
class LibraryError : public std::runtime_error {
public:
    explicit LibraryError(int32_t code, std::string detail = {})
        : std::runtime_error("library status " + std::to_string(code)), m_code(code),
          m_detail(std::move(detail)) {}
    int32_t code() const { return m_code; }
    const std::string& detail() const { return m_detail; }

private:
    int32_t m_code;
    std::string m_detail;
};

// A bad argument found after parsing (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws LibraryError for a non-zero status.
void Check(int32_t status, const std::string& detail = {});

// "dq4410: <text> (<code>)[: detail]" on stderr, the text in the user's
// language (messages.h).
void ReportLibraryError(const LibraryError& e);

// Seconds the card needs to deliver `scans` scans of `channels` channels at
// `rate` samples/s per channel: a start drops 512 settling samples, then the
// samples come in whole blocks of 256 scans. Time-outs the tool picks are
// this plus a margin, so slow rates wait as long as the card needs.
double CardSeconds(unsigned channels, double rate, uint64_t scans);

// The per-channel rate the card runs when asked for `rate`: its 40 MHz clock
// divided by a whole number.
double ActualRate(unsigned channels, double rate);

// A read time-out that never ends in practice (a wait for a trigger).
inline constexpr double kNoTimeLimit = 1e7;

// Arms the external trigger (after the timing, which disarms it); none
// leaves it off.
void ArmTrigger(HANDLE h, Trigger trigger);

// Sets the card up for a continuous run: the span's channels on range and
// terminal, the clock at rate per channel with the library's buffer timed
// for bufferScans scans per channel, then the external trigger. Throws
// LibraryError with the library's status.
void SetUpContinuousRun(HANDLE h, const ChannelSpan& span, unsigned range, unsigned terminal, double rate,
                        unsigned bufferScans, Trigger trigger);

// DQ4410_BACKEND as the library reads it: unset, empty, usb, sim or all.
// Throws UsageError for any other value (the library would count no card).
void CheckBackendChoice();

class Card {
public:
    explicit Card(unsigned index);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    HANDLE handle() const { return m_handle; }
    unsigned index() const { return m_index; }

private:
    unsigned m_index;
    HANDLE m_handle = DQ4410_INVALID_HANDLE;
};

}  // namespace dq4410cli

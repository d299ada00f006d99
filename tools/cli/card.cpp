/*
 * Wraps the library's calls: Check turns a non-zero status into an exception, and a Card opens a
 * card in its constructor and closes it in its destructor. SetUpContinuousRun configures channels,
 * then timing, then the trigger, on an open handle. CardSeconds and ActualRate work out timing
 * without touching the card.
 */
#include "card.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "userinc/handle.h"
#include "wire/protocol.h"

namespace dq4410cli {

void Check(int32_t status, const std::string& detail) {
    if (status != 0) throw LibraryError(status, detail);
}

void ReportLibraryError(const LibraryError& e) {
    std::string line = "dq4410: " + StatusMessage(e.code()) + " (" + std::to_string(e.code()) + ")";
    if (!e.detail().empty()) line += ": " + e.detail();
    std::fprintf(stderr, "%s\n", ToTerminal(line).c_str());
}

double CardSeconds(unsigned channels, double rate, uint64_t scans) {
    constexpr double kSettlingSamples = dq4410::wire::kSettlingSamples,
                     kBlockScans = dq4410::wire::kBlockScans;
    // Scans round up to whole blocks: 300 scans of 2 channels at 1000 Hz take 512 / 2000 s to
    // settle plus 2 blocks of 256 scans, 0.256 + 0.512 = 0.768 s.
    const double blocks = std::ceil(double(scans) / kBlockScans);
    return kSettlingSamples / (channels * rate) + blocks * kBlockScans / rate;
}

void ArmTrigger(HANDLE h, Trigger trigger) {
    switch (trigger) {
    case Trigger::Rising:
        Check(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0));
        break;
    case Trigger::Falling:
        Check(DQ4410_AI_CfgDigEdgeTrig(h, 0, 0, 0));
        break;
    case Trigger::High:
        Check(DQ4410_AI_CfgDigAreaTrig(h, 0, 1));
        break;
    case Trigger::Low:
        Check(DQ4410_AI_CfgDigAreaTrig(h, 0, 0));
        break;
    case Trigger::None:
        break;
    }
}

void SetUpContinuousRun(HANDLE h, const ChannelSpan& span, unsigned range, unsigned terminal, double rate,
                        unsigned bufferScans, Trigger trigger) {
    Check(DQ4410_AI_InitChan(h, span.first, span.last, range, terminal));
    Check(DQ4410_AI_CfgTiming(h, 0, rate, 1, bufferScans));
    ArmTrigger(h, trigger);
}

double ActualRate(unsigned channels, double rate) {
    constexpr double kBaseClock = dq4410::wire::kCard.baseClock;
    // Truncating the divider puts the real rate at or above the requested one: 15000 Hz on one
    // channel gives divider 2666 and about 15003.75 Hz.
    return kBaseClock / std::trunc(kBaseClock / (channels * rate)) / channels;
}

void CheckBackendChoice() {
    const char* choice = std::getenv("DQ4410_BACKEND");
    if (!choice || !*choice) return;
    const std::string only = choice;
    if (only == "usb" || only == "sim" || only == "all") return;
    throw UsageError(Format(_("DQ4410_BACKEND '%s': usb (USB cards only), sim (simulated cards only) or "
                              "all (unset: all)"),
                            choice));
}

Card::Card(unsigned index) : m_index(index) {
    // The backend is checked before opening so that a bad value gives a UsageError; if either step
    // throws, ~Card does not run.
    CheckBackendChoice();
    Check(DQ4410_DeviceOpen(index, &m_handle), Format(_("card %u"), index));
}

Card::~Card() {
    if (dq4410::isValidHandle(m_handle)) DQ4410_DeviceClose(m_handle);
}

}  // namespace dq4410cli

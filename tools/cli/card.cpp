#include "card.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace dq4410cli {

namespace {

// GBK bytes to the locale's encoding; characters it cannot show become '?'.
std::string FromGbk(const std::string& gbk) {
    const char* target = nl_langinfo(CODESET);
    const std::string to = std::string(target && *target ? target : "UTF-8") + "//TRANSLIT";
    iconv_t cd = iconv_open(to.c_str(), "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
    std::string out;
    std::vector<char> buf(gbk.size() * 4 + 16);
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    while (inLeft > 0) {
        char* o = buf.data();
        size_t oLeft = buf.size();
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf.data(), buf.size() - oLeft);
        if (r == size_t(-1) && errno != E2BIG) {
            // An invalid or unconvertible byte: show it as '?' and go on.
            out.push_back('?');
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

void Check(int32_t status, const std::string& detail) {
    if (status != 0) throw LibraryError(status, detail);
}

std::string StatusText(int32_t code) {
    char text[128] = {};
    DQ4410_GetErrorString(code, text, sizeof text);
    return FromGbk(text);
}

void ReportLibraryError(const LibraryError& e) {
    std::string line = "dq4410: " + StatusText(e.code()) + " (" + std::to_string(e.code()) + ")";
    if (!e.detail().empty()) line += ": " + e.detail();
    std::fprintf(stderr, "%s\n", line.c_str());
}

double CardSeconds(unsigned channels, double rate, uint64_t scans) {
    constexpr double kSettlingSamples = 512, kBlockScans = 256;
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

double ActualRate(unsigned channels, double rate) {
    constexpr double kBaseClock = 40e6;
    return kBaseClock / std::trunc(kBaseClock / (channels * rate)) / channels;
}

Card::Card(unsigned index) : m_index(index) {
    Check(DQ4410_DeviceOpen(index, &m_handle), "card " + std::to_string(index));
}

Card::~Card() {
    if (m_handle != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(m_handle);
}

}  // namespace dq4410cli

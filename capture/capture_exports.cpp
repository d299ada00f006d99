// The companion library's C interface: each export checks its pointers,
// runs the work and turns every exception into a status code.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dq4410.h"
#include "dq4410_capture.h"
#include "trigger_finder.h"

using dq4410::capture::Slope;
using dq4410::capture::TriggerFinder;
using dq4410::capture::TriggerSetup;

// The object behind the opaque handle. The finder is given a pointer into volts, so volts is
// filled before the finder is made and not resized afterwards; members are destroyed in reverse
// order, the finder first.
struct DQ4410_TRIG {
    std::vector<double> volts;  // the range's volt of every code, from the driver's own conversion
    std::unique_ptr<TriggerFinder> finder;
};

namespace {

// No exception may cross the C interface, so the exports that do real work run inside this.
// Whatever is not a failed allocation becomes the device error.
template <typename Work>
int32_t Guarded(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return DQ4410_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return DQ4410_ERR_DEVICE;
    }
}

}  // namespace

extern "C" {

DQ4410_CAPTURE_API int32_t DQ4410_Trig_Create(const DQ4410_TRIG_CONFIG* cfg, DQ4410_TRIG** ppTrig) {
    return Guarded([&]() -> int32_t {
        // Past this check the caller's pointer is cleared first, so every later failure leaves it
        // null and not stale.
        if (!cfg || !ppTrig) return DQ4410_ERR_NULL_POINTER;
        *ppTrig = nullptr;
        // The library's conversion knows the card's ranges: an unknown one
        // is its DQ4410_ERR_RANGE, before anything else is checked.
        auto trig = std::make_unique<DQ4410_TRIG>();
        // One entry for each 13-bit code, 0 to 8191: the finder masks codes to 13 bits before it
        // looks up their volts.
        trig->volts.resize(8192);
        std::vector<uint32_t> codes(8192);
        for (uint32_t c = 0; c < 8192; ++c) codes[c] = c;
        uint32_t converted = 0;
        const int32_t rc = DQ4410_AI_ConvLsbToVolt(cfg->nRange, codes.data(), 8192, trig->volts.data(),
                                                   8192, &converted);
        if (rc != DQ4410_OK) return rc;
        TriggerSetup setup;
        setup.channels = cfg->nChannels;
        setup.channel = cfg->nChannel;
        // The caller's number is cast unchecked; Check turns down any value above Leaving.
        setup.slope = Slope(cfg->nSlope);
        setup.level = cfg->dLevel;
        setup.levelHigh = cfg->dLevelHigh;
        setup.hysteresis = cfg->dHysteresis;
        setup.pre = cfg->nPreScans;
        setup.post = cfg->nPostScans;
        setup.captures = cfg->nCaptures;
        setup.rate = cfg->dRate;
        // Check has to come before the constructor, which tests nothing and sizes its history from
        // these numbers.
        const int32_t bad = TriggerFinder::Check(setup, trig->volts.data());
        if (bad != DQ4410_OK) return bad;
        trig->finder = std::make_unique<TriggerFinder>(setup, trig->volts.data());
        *ppTrig = trig.release();
        return DQ4410_OK;
    });
}

// Deleting null does nothing, so a null handle also answers DQ4410_OK.
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Destroy(DQ4410_TRIG* trig) {
    delete trig;
    return DQ4410_OK;
}

DQ4410_CAPTURE_API int32_t DQ4410_Trig_Feed(DQ4410_TRIG* trig, const uint32_t* pCodes, uint32_t nScans) {
    return Guarded([&]() -> int32_t {
        // A null block is accepted when it holds zero scans.
        if (!trig || (!pCodes && nScans)) return DQ4410_ERR_NULL_POINTER;
        if (nScans) trig->finder->Feed(pCodes, nScans);
        return DQ4410_OK;
    });
}

DQ4410_CAPTURE_API int32_t DQ4410_Trig_Next(DQ4410_TRIG* trig, uint32_t* pBuffer, uint32_t nBufferSize,
                                            DQ4410_TRIG_CAPTURE* pInfo) {
    return Guarded([&]() -> int32_t {
        if (!trig || !pBuffer || !pInfo) return DQ4410_ERR_NULL_POINTER;
        TriggerFinder& f = *trig->finder;
        if (!f.HasCapture()) return 0;
        const auto& c = f.Front();
        // The size counts codes, not bytes: 100 scans before and 900 after on 2 channels need 2
        // 000. The capture is not popped here, so the caller can ask again with a larger buffer.
        if (c.codes.size() > nBufferSize) return DQ4410_ERR_BUFFER_TOO_SMALL;
        std::memcpy(pBuffer, c.codes.data(), c.codes.size() * sizeof(uint32_t));
        pInfo->nTriggerScan = c.triggerScan;
        pInfo->nFirstScan = c.firstScan;
        pInfo->dTriggerTime = c.triggerTime;
        pInfo->dTriggerVolts = c.triggerVolts;
        pInfo->nNumber = c.number;
        pInfo->nPreScans = f.setup().pre;
        pInfo->nPostScans = f.setup().post;
        pInfo->nChannels = f.setup().channels;
        // Popped only after everything has been copied out of c.
        f.Pop();
        return 1;
    });
}

DQ4410_CAPTURE_API int32_t DQ4410_Trig_Status(DQ4410_TRIG* trig, uint32_t* pnDone, uint32_t* pnWaiting,
                                              uint32_t* pbFinished) {
    return Guarded([&]() -> int32_t {
        if (!trig) return DQ4410_ERR_NULL_POINTER;
        if (pnDone) *pnDone = trig->finder->done();
        if (pnWaiting) *pnWaiting = trig->finder->waiting();
        if (pbFinished) *pbFinished = trig->finder->finished() ? 1 : 0;
        return DQ4410_OK;
    });
}

}  // extern "C"

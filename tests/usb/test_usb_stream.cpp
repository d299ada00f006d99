// The USB backend's sample stream (platform::streamRead) on an emulated card:
// the reads it keeps queued on the card and no more, the card's order of the
// data whatever the lengths of the reads, and how a waiting read ends when the
// card leaves or the read is cancelled.
#include <cerrno>
#include <chrono>
#include <thread>

#include "ai_ctrl/ibaseai.h"
#include "ai_test_util.h"
#include "platform/platform.h"
#include "transport/transport.h"
#include "usb_fixture.h"

namespace dq4410::test {
namespace {

using namespace std::chrono_literals;

using UsbStream = UsbCardTest;
using UsbStreamFast = FastSim<UsbCardTest>;

// A streamRead of `samples` words on the sample pipe; false on failure.
bool StreamRead(HANDLE h, std::vector<uint16_t>& buf, uint32_t samples, bool ahead, uint32_t* got) {
    buf.assign(samples, 0);
    return platform::streamRead(h, DQ4410_PIPE_SAMPLES, buf.data(), samples * 2, got, ahead);
}

constexpr uint32_t kSettlingSamples = IBaseAI::kSettlingSamples;

// The card behind h set up for one channel of the counter signal at `rate`,
// running, its settling samples read: the next word is scan 0.
HANDLE StartCounter(SimProcess& sim, HANDLE h, double rate) {
    EXPECT_EQ(sim.simctlResult("set", "0", "ai0=counter").exitCode, 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, rate, 1, 0), 0);
    EXPECT_TRUE(SendRunControl(h, 1));
    std::vector<uint16_t> settling(kSettlingSamples);
    EXPECT_EQ(BulkReadSamples(h, settling.data(), kSettlingSamples, nullptr), 1);
    return h;
}

TEST_F(UsbStreamFast, ReadsQueuedAheadKeepTheCardsOrderWhateverTheirLengthsAndNoMore) {
    HANDLE h = StartCounter(*usbSim, Open(0), 100000);
    const uint32_t chunk = 768;  // three blocks of one channel
    auto sent = [&] { return std::stoull(usbSim->stateValue(0, "samples_sent")); };
    std::vector<uint16_t> buf;
    uint64_t scan = 0;
    uint32_t got = 0;
    ASSERT_TRUE(StreamRead(h, buf, chunk, true, &got));
    // The card answers at once (--fast): it got kUsbStreamReads reads of the
    // first one's length, and one more as that one's data was taken; the
    // host holds those and asks for nothing further until a read takes them.
    const uint64_t held = kSettlingSamples + uint64_t{platform::kUsbStreamReads + 1} * chunk;
    EXPECT_TRUE(eventually([&] { return sent() == held; })) << sent();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent(), held);
    for (uint32_t i = 0; i < chunk; ++i) ASSERT_EQ(buf[i], Counter(0, scan++)) << i;

    // Reads of other lengths, asking ahead or not, part of a queued read or
    // more than all of them, take the same stream in the card's order.
    struct Read {
        uint32_t samples;
        bool ahead;
    };
    const Read reads[] = {{chunk, true},           {256, false},   {1024, false}, {512, true},
                          {5 * chunk + 256, true}, {chunk, false}, {chunk, true}};
    for (const Read& r : reads) {
        ASSERT_TRUE(StreamRead(h, buf, r.samples, r.ahead, &got)) << r.samples << " " << errno;
        ASSERT_EQ(got, r.samples * 2);
        for (uint32_t i = 0; i < r.samples; ++i)
            ASSERT_EQ(buf[i], Counter(0, scan++)) << "read of " << r.samples << ", word " << i;
    }

    // Once the stream is ended the pipe takes any transfer again.
    platform::endStream(h, DQ4410_PIPE_SAMPLES);
    unsigned plain = 0;
    EXPECT_EQ(BulkReadSamples(h, buf.data(), 256, &plain), 1);
    EXPECT_EQ(plain, 256u);
    EXPECT_TRUE(SendRunControl(h, 0));
}

struct Ending {
    const char* what;
    int error;  // of the read waiting in the stream
    bool gone;  // the handle is dead for good afterwards
};

// A stream read that waits for samples that take seconds to come ends at
// once when the card leaves (and every later read fails as well) or when
// the read is cancelled (and the next read starts a fresh stream).
TEST_F(UsbStream, AWaitingStreamReadEndsAtOnceWhenTheCardLeavesOrTheReadIsCancelled) {
    const Ending endings[] = {{"cancel", ECANCELED, false}, {"unplug", ENODEV, true}};
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        HANDLE h = StartCounter(*usbSim, Open(0), 1000);
        std::vector<uint16_t> buf;
        uint32_t got = 0;
        ASSERT_TRUE(StreamRead(h, buf, 256, true, &got));  // the stream runs
        bool ok = true;
        int error = 0;
        std::chrono::steady_clock::time_point ended;
        std::thread reader([&] {
            std::vector<uint16_t> big;
            uint32_t n = 0;
            ok = StreamRead(h, big, 30000, true, &n);  // 30 s of samples
            error = errno;
            ended = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(300ms);
        const auto t0 = std::chrono::steady_clock::now();
        if (e.gone) {
            ASSERT_EQ(usbSim->simctlResult("unplug", "0").exitCode, 0);
        } else {
            platform::cancelTransfers(h, DQ4410_PIPE_SAMPLES);
        }
        reader.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, e.error);
        EXPECT_LT(std::chrono::duration<double>(ended - t0).count(), 3.0);
        EXPECT_EQ(platform::deviceGone(h), e.gone);
        const auto t1 = std::chrono::steady_clock::now();
        const bool again = StreamRead(h, buf, 256, true, &got);
        EXPECT_LT(SecondsSince(t1), 3.0);
        if (e.gone) {
            EXPECT_FALSE(again);
            EXPECT_EQ(errno, ENODEV);
            ASSERT_EQ(usbSim->simctlResult("plug", "0").exitCode, 0);
            ASSERT_TRUE(WaitForCount(1));
        } else {
            EXPECT_TRUE(again) << errno;
            EXPECT_EQ(got, 512u);
            platform::endStream(h, DQ4410_PIPE_SAMPLES);
            EXPECT_TRUE(SendRunControl(h, 0));
        }
        EXPECT_EQ(DQ4410_DeviceClose(h), 0);
        handles.clear();
    }
}

}  // namespace
}  // namespace dq4410::test

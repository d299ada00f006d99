#include "usb_card.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "wire/framing.h"
#include "wire/protocol.h"

namespace dq4410::service {

namespace {

using Clock = std::chrono::steady_clock;

// A pair whose data word never comes (its program hung) is given up after
// this long, so the other programs' outputs go on. A program descheduled
// between its two packets on a busy machine must stay well within it.
constexpr auto kPairLimit = std::chrono::milliseconds(platform::kRequestTimeoutMs);

bool isRunControl(const std::vector<uint8_t>& p, uint8_t run) {
    return wire::ParseRunControl(p.data(), p.size()) == run;
}

// The DAC word of an output packet; false for other packets.
bool dacWord(const std::vector<uint8_t>& p, uint32_t* word) {
    return wire::ParseDacPacket(p.data(), p.size(), word);
}

}  // namespace

UsbCard::UsbCard(std::string usbPath, HANDLE h, std::function<void()> onGone)
    : m_usbPath(std::move(usbPath)), m_h(h), m_onGone(std::move(onGone)), m_ring(kHostBufferBytes) {
    keepClaims();
}

UsbCard::~UsbCard() { close(); }

bool UsbCard::cardGone() const { return m_h == DQ4410_INVALID_HANDLE || platform::deviceGone(m_h); }

void UsbCard::cardLeft() {
    // Every session ends now and no program opens the card again before the
    // service has taken its node away: a handle opened in between would be
    // dead at birth.
    setPlugged(false);
    m_onGone();
}

void UsbCard::close() {
    stopStream();
    std::lock_guard<std::mutex> control(m_streamControl);
    if (m_h != DQ4410_INVALID_HANDLE) platform::closeDevice(m_h);
    m_h = DQ4410_INVALID_HANDLE;
}

uint32_t UsbCard::forward(uint32_t code, unsigned pipe, void* buffer, uint32_t length, uint32_t* got,
                          int32_t timeoutMs) {
    const auto in = wire::PipeInput(pipe);
    uint32_t moved = 0;
    if (platform::deviceIoControl(m_h, code, in.data(), uint32_t(in.size()), buffer, length, &moved,
                                  timeoutMs)) {
        if (got) *got = moved;
        return wire::kOk;
    }
    if (platform::deviceGone(m_h)) {
        cardLeft();
        return wire::kGone;
    }
    return wire::kFailed;
}

// ---- the sample stream ------------------------------------------------------

void UsbCard::onSamples(const uint8_t* data, uint32_t length) {
    const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    {
        std::lock_guard<std::mutex> lock(m_sampleLock);
        // More samples were due from the card's clock than its FIFO and the
        // reads queued here hold: the card dropped some while this service
        // got no CPU. Its buffer may never fill, so the owner is told here.
        if (m_fifoWatch && m_fifoWatch->Arrived(length / 2, now)) m_overflow = true;
        const size_t room = m_ring.size() - m_ringSize;
        if (length > room) {
            // The owner did not keep up for seconds: what does not fit is
            // lost, and its next read says so.
            m_overflow = true;
        } else {
            size_t tail = (m_ringHead + m_ringSize) % m_ring.size();
            const size_t first = std::min<size_t>(length, m_ring.size() - tail);
            std::memcpy(&m_ring[tail], data, first);
            std::memcpy(&m_ring[0], data + first, length - first);
            m_ringSize += length;
        }
    }
    m_sampleArrived.notify_all();
}

void UsbCard::startStream(bool fresh) {
    std::lock_guard<std::mutex> control(m_streamControl);
    startStreamLocked(fresh);
}

void UsbCard::stopStream() {
    std::lock_guard<std::mutex> control(m_streamControl);
    stopStreamLocked();
}

void UsbCard::startStreamLocked(bool fresh) {
    if (m_streaming && !fresh) return;
    if (m_streaming) {
        platform::stopStream(m_h, server::kPipeSamples);
        m_streaming = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_sampleLock);
        if (fresh) {
            m_ringHead = m_ringSize = 0;
            m_overflow = false;
        }
        // The card's clock is known for a run it paces itself (internal
        // clock, no trigger); a stream not started by a run tells nothing.
        m_fifoWatch.reset();
        if (fresh && m_sampleRate > 0)
            m_fifoWatch.emplace(m_sampleRate,
                                uint64_t{CFifoWatch::FifoSamples()} + kQueuedReads * m_chunk / 2);
        m_streamError = 0;
    }
    if (m_h == DQ4410_INVALID_HANDLE) return;
    const bool ok = platform::startStream(
        m_h, server::kPipeSamples, m_chunk, kQueuedReads,
        [this](const uint8_t* data, uint32_t length) { onSamples(data, length); },
        [this](int error) {
            {
                std::lock_guard<std::mutex> lock(m_sampleLock);
                m_streamError = error;
            }
            m_sampleArrived.notify_all();
            if (error == ENODEV) cardLeft();
        });
    if (ok) {
        m_streaming = true;
    } else {
        std::lock_guard<std::mutex> lock(m_sampleLock);
        m_streamError = errno == ENODEV ? ENODEV : EIO;
    }
}

void UsbCard::stopStreamLocked() {
    if (!m_streaming) return;
    platform::stopStream(m_h, server::kPipeSamples);
    m_streaming = false;
    std::lock_guard<std::mutex> lock(m_sampleLock);
    m_ringHead = m_ringSize = 0;
    m_overflow = false;
}

uint32_t UsbCard::readSamples(uint8_t* buffer, uint32_t length, uint32_t* got,
                              const server::CancelToken& cancel) {
    // A read bigger than half the buffer gets half of it (a whole transfer
    // succeeds with the count it reports).
    length = std::min<uint32_t>(length, kHostBufferBytes / 2);
    // A request its program abandoned (a read asked ahead when its run
    // ended) neither starts the stream nor takes samples: they would be lost
    // with its connection, and they may be the next run's.
    if (cancel.cancelled()) return wire::kFailed;
    // Nothing asked, nothing taken: a read of no bytes succeeds at once.
    if (length == 0) {
        *got = 0;
        return wire::kOk;
    }
    startStream(false);
    std::unique_lock<std::mutex> lock(m_sampleLock);
    server::waitOrCancel(lock, m_sampleArrived, cancel,
                         [&] { return m_overflow || m_ringSize >= length || m_streamError != 0; });
    if (cancel.cancelled()) return wire::kFailed;
    if (m_overflow) {
        m_overflow = false;
        m_ringHead = m_ringSize = 0;
        return wire::kOverrun;
    }
    if (m_ringSize < length) {
        if (m_streamError == ENODEV) return wire::kGone;
        return wire::kFailed;  // cancelled, or the stream failed
    }
    const size_t first = std::min<size_t>(length, m_ring.size() - m_ringHead);
    std::memcpy(buffer, &m_ring[m_ringHead], first);
    std::memcpy(buffer + first, &m_ring[0], length - first);
    m_ringHead = (m_ringHead + length) % m_ring.size();
    m_ringSize -= length;
    *got = length;
    return wire::kOk;
}

// ---- transfers ----------------------------------------------------------------

void UsbCard::noteHolder(uint32_t session, const std::vector<uint8_t>& data, unsigned pipe) {
    std::lock_guard<std::mutex> lock(m_holderLock);
    uint32_t word = 0;
    if (pipe == server::kPipeCmd) {
        m_aiSession = session;
    } else if (dacWord(data, &word) && wire::SplitDacWord(word).select <= wire::kDacSelectRange) {
        m_aoSession[wire::SplitDacWord(word).channel & 3] = session;
    }
}

uint32_t UsbCard::write(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data,
                        const server::CancelToken& cancel) {
    std::vector<uint8_t> packet(data);
    if (pipe == server::kPipeCmd) {
        // The analog input belongs to the program that reads its samples:
        // while it does, nobody else may set it up, start or stop it.
        {
            std::lock_guard<std::mutex> lock(m_sampleLock);
            if (m_sampleOwner != 0 && m_sampleOwner != session && sessionHeld(m_sampleOwner))
                return wire::kBusy;
        }
        noteHolder(session, data, pipe);
        if (wire::AcqRecord record; wire::ParseAcqRecord(data.data(), data.size(), &record)) {
            // The acquisition record's divider sets the rate: the queued
            // reads hold about kChunkMs of samples each, whole 512-byte packets.
            const wire::AcqFields fields = wire::AcqFieldsOf(record);
            const double bytesPerSecond = wire::RateOfDivider(fields.divider) * 2;
            uint32_t chunk = uint32_t(bytesPerSecond * kChunkMs / 1000);
            constexpr uint32_t kPacket = wire::kPacketSize;
            chunk = std::clamp<uint32_t>((chunk + kPacket - 1) / kPacket * kPacket, kPacket, 65536);
            // Its mode byte says whether the card's own clock paces the run:
            // not with an external clock or a trigger (one bit for both).
            const bool paced = !(fields.mode & wire::acq::kModeExtClockOrTrig);
            std::lock_guard<std::mutex> control(m_streamControl);
            m_chunk = chunk;
            m_sampleRate = paced ? bytesPerSecond / 2 : 0;
        }
        // The run's samples begin in a fresh buffer, and the reads are queued
        // only once the card has taken the start: until then its FIFO may
        // still hold the end of an earlier run (start clears it), which a
        // read queued before would hand out as this run's first samples. The
        // FIFO keeps what the card samples meanwhile. The stream control is
        // held throughout, so no read of the owner starts a stream in between.
        if (isRunControl(data, 1)) {
            std::lock_guard<std::mutex> control(m_streamControl);
            stopStreamLocked();
            const uint32_t status = forward(DQ4410_IOCTL_BULK_WRITE, pipe, packet.data(),
                                            uint32_t(packet.size()), nullptr, platform::kRequestTimeoutMs);
            if (status != wire::kGone) startStreamLocked(true);
            return status;
        }
        const uint32_t status = forward(DQ4410_IOCTL_BULK_WRITE, pipe, packet.data(),
                                        uint32_t(packet.size()), nullptr, platform::kRequestTimeoutMs);
        if (isRunControl(data, 0)) stopStream();
        return status;
    }
    noteHolder(session, data, pipe);
    // Output pipe: one program's packet at a time, and a range word holds
    // the pipe for its program until the data word after it has gone out
    // (its own digital-output packets may come between).
    uint32_t word = 0;
    const bool isDac = dacWord(data, &word);
    const uint32_t select = wire::SplitDacWord(word).select;
    const bool isRange = isDac && select == wire::kDacSelectRange;
    const bool isData = isDac && select == wire::kDacSelectData;
    {
        std::unique_lock<std::mutex> lock(m_pairLock);
        while (m_pairOwner != 0 && m_pairOwner != session &&
               (!m_pairOpen || Clock::now() - m_pairSince < kPairLimit)) {
            if (cancel.cancelled()) return wire::kFailed;
            m_pairFree.wait_for(lock, std::chrono::milliseconds(10));
        }
        m_pairOwner = session;
    }
    const uint32_t status = forward(DQ4410_IOCTL_BULK_WRITE, pipe, packet.data(), uint32_t(packet.size()),
                                    nullptr, platform::kRequestTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(m_pairLock);
        if (isRange) {
            // No data word follows a range word the card did not take.
            m_pairOpen = status == wire::kOk;
            m_pairSince = Clock::now();
        } else if (isData) {
            m_pairOpen = false;
        }
        if (!m_pairOpen) m_pairOwner = 0;
    }
    m_pairFree.notify_all();
    return status;
}

uint32_t UsbCard::read(uint32_t session, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                       const server::CancelToken& cancel) {
    if (pipe == server::kPipeSamples) return readSamples(buffer, length, got, cancel);
    return forward(DQ4410_IOCTL_BULK_READ, pipe, buffer, length, got, platform::kRequestTimeoutMs);
}

uint32_t UsbCard::control(uint32_t code, const void* in, uint32_t inLength) {
    uint32_t status = wire::kOk;
    if (!platform::deviceIoControl(m_h, code, in, inLength, nullptr, 0, nullptr)) {
        status = platform::deviceGone(m_h) ? uint32_t(wire::kGone) : uint32_t(wire::kFailed);
        if (status == wire::kGone) cardLeft();
    }
    return status;
}

uint32_t UsbCard::setInterface(uint32_t, uint16_t setting) {
    const auto in = wire::SettingInput(setting);
    return control(DQ4410_IOCTL_SET_INTERFACE, in.data(), uint32_t(in.size()));
}

uint32_t UsbCard::reset(uint32_t) {
    stopStream();
    return control(DQ4410_IOCTL_RESET, nullptr, 0);
}

uint32_t UsbCard::openPipe(uint32_t session, unsigned pipe) {
    if (pipe != server::kPipeSamples) return wire::kOk;
    std::lock_guard<std::mutex> lock(m_sampleLock);
    if (m_sampleOwner != 0 && m_sampleOwner != session && sessionHeld(m_sampleOwner)) return wire::kBusy;
    m_sampleOwner = session;
    std::lock_guard<std::mutex> holders(m_holderLock);
    m_aiSession = session;
    return wire::kOk;
}

// A program that reads the samples without having claimed the analog input
// (a raw reader) keeps it from every other program's claim while it reads.
uint32_t UsbCard::claimWanted(uint32_t session, unsigned claim) {
    if (claim != wire::kClaimAnalogInput) return wire::kOk;
    std::lock_guard<std::mutex> lock(m_sampleLock);
    if (m_sampleOwner != 0 && m_sampleOwner != session && sessionHeld(m_sampleOwner)) return wire::kBusy;
    return wire::kOk;
}

void UsbCard::pipeClosed(uint32_t session, unsigned pipe) {
    if (pipe != server::kPipeSamples) return;
    std::lock_guard<std::mutex> lock(m_sampleLock);
    if (m_sampleOwner == session) m_sampleOwner = 0;
}

void UsbCard::sessionEnded(uint32_t session) {
    bool owned;
    {
        std::lock_guard<std::mutex> lock(m_sampleLock);
        owned = m_sampleOwner == session;
        if (owned) m_sampleOwner = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_holderLock);
        if (m_aiSession == session) {
            m_aiSession = 0;
            owned = true;
        }
        for (uint32_t& s : m_aoSession) {
            if (s == session) s = 0;
        }
    }
    // The program that ran the card's analog input is gone: so is its stream.
    if (owned) stopStream();
    {
        std::lock_guard<std::mutex> lock(m_pairLock);
        if (m_pairOwner == session) {
            m_pairOwner = 0;
            m_pairOpen = false;
        }
    }
    m_pairFree.notify_all();
}

std::string UsbCard::holders() const {
    const auto open = sessions();
    auto who = [&](uint32_t s) -> std::string {
        auto it = open.find(s);
        if (it == open.end()) return {};
        return std::to_string(it->second.pid) + " " + (it->second.name.empty() ? "?" : it->second.name);
    };
    std::lock_guard<std::mutex> lock(m_holderLock);
    std::string out;
    if (auto w = who(m_aiSession); !w.empty()) out += "ai " + w + "\n";
    for (unsigned c = 0; c < 4; ++c) {
        if (auto w = who(m_aoSession[c]); !w.empty()) out += "ao" + std::to_string(c) + " " + w + "\n";
    }
    return out;
}

}  // namespace dq4410::service

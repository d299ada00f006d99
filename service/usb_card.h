// A real USB card behind the card service's node: every transfer a program
// sends on its session is passed to the card through the library's own USB
// code (driver/platform), with the rules that let several programs share it:
// - the service keeps the card's claims (server::CardNode::keepClaims): the
//   analog input and each AO channel belong to the session that claimed it,
//   and what would change them is refused to every other session;
// - the sample pipe belongs to one session at a time (the program that holds
//   the card's analog input); another one's connection for it, and its
//   command packets (AI set-up, start, stop) while the owner reads, are
//   refused with wire::kBusy;
// - while the card streams, the service keeps reads queued on the sample
//   pipe and the samples in a host buffer of several seconds, so a program
//   that is descheduled loses nothing; when the buffer overflows, or the
//   card's FIFO did while the service itself got no CPU (told from the
//   card's clock, for a run that the clock paces), the owner's next read
//   answers wire::kOverrun, never a silent gap;
// - the two packets of one AO sample (range word, then data word) from one
//   program reach the card together: other programs' output packets wait
//   for the pair;
// - every other transfer is passed on as it comes and answered to the
//   session that sent it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/fifo_watch.h"
#include "dq4410.h"
#include "server/card_node.h"
#include "wire/framing.h"

namespace dq4410::service {

// The host buffer: 2.6 s of the card's full rate (250 000 samples/s).
inline constexpr uint32_t kHostBufferBytes = wire::kServiceBufferBytes;
// Reads kept queued on the sample pipe, each sized to about kChunkMs of data.
inline constexpr unsigned kQueuedReads = 4;
inline constexpr uint32_t kChunkMs = 20;

class UsbCard : public server::CardNode {
public:
    // h: the card opened through the library's platform layer (usb: path).
    // onGone runs (on any thread, without locks held) when the card is
    // found to have left; it must only wake whoever takes the card away.
    UsbCard(std::string usbPath, HANDLE h, std::function<void()> onGone);
    ~UsbCard() override;

    const std::string& usbPath() const { return m_usbPath; }
    // The card left: its transfers fail for good.
    bool cardGone() const;
    // Stops the stream and closes the card. After the node was detached.
    void close();
    // Who holds what: "ai PID NAME" and "ao<c> PID NAME" lines.
    std::string holders() const;

protected:
    uint32_t write(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data,
                   const server::CancelToken& cancel) override;
    uint32_t read(uint32_t session, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                  const server::CancelToken& cancel) override;
    uint32_t setInterface(uint32_t session, uint16_t setting) override;
    uint32_t reset(uint32_t session) override;
    uint32_t openPipe(uint32_t session, unsigned pipe) override;
    uint32_t claimWanted(uint32_t session, unsigned claim) override;
    void pipeClosed(uint32_t session, unsigned pipe) override;
    void sessionEnded(uint32_t session) override;
    uint32_t hostBufferBytes() const override { return kHostBufferBytes; }

private:
    uint32_t forward(uint32_t code, unsigned pipe, void* buffer, uint32_t length, uint32_t* got,
                     int32_t timeoutMs);
    uint32_t control(uint32_t code, const void* in, uint32_t inLength);
    uint32_t readSamples(uint8_t* buffer, uint32_t length, uint32_t* got,
                         const server::CancelToken& cancel);
    void startStream(bool fresh);
    void stopStream();
    // The same with m_streamControl held.
    void startStreamLocked(bool fresh);
    void stopStreamLocked();
    void onSamples(const uint8_t* data, uint32_t length);
    void noteHolder(uint32_t session, const std::vector<uint8_t>& data, unsigned pipe);
    // The card was found to have left: ends every session, refuses new
    // ones, and wakes whoever takes the card away (m_onGone).
    void cardLeft();

    const std::string m_usbPath;
    HANDLE m_h;
    const std::function<void()> m_onGone;

    // Starting and stopping the stream; never held by the USB event thread.
    std::mutex m_streamControl;
    bool m_streaming = false;  // under m_streamControl
    uint32_t m_chunk = 512;    // under m_streamControl: bytes per queued read
    // Under m_streamControl: samples/s of the card's own clock for the next
    // run, 0 when the clock comes from outside or a trigger gates the run.
    double m_sampleRate = 0;

    // The host buffer (a ring), filled on the USB event thread.
    mutable std::mutex m_sampleLock;
    std::condition_variable m_sampleArrived;
    std::vector<uint8_t> m_ring;
    size_t m_ringHead = 0, m_ringSize = 0;
    bool m_overflow = false;
    // Whether the card's FIFO must have overflowed (a run of the card's own
    // clock only).
    std::optional<CFifoWatch> m_fifoWatch;
    int m_streamError = 0;       // the stream ended by itself (ENODEV, EIO)
    uint32_t m_sampleOwner = 0;  // session holding the sample pipe, 0 none

    // The AO pair: the session whose range word went out and whose data word
    // has not yet.
    std::mutex m_pairLock;
    std::condition_variable m_pairFree;
    uint32_t m_pairOwner = 0;  // the session sending on the output pipe, or holding a pair
    bool m_pairOpen = false;   // its range word went out, its data word not yet
    std::chrono::steady_clock::time_point m_pairSince;

    // Who used what last (for `holders`), by session.
    mutable std::mutex m_holderLock;
    uint32_t m_aiSession = 0;
    uint32_t m_aoSession[4] = {};
};

}  // namespace dq4410::service

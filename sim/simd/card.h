// The simulated card: the frame every card behaviour plugs into.
//
// A Card owns its parts (CardPart objects, one per area of the card: analog
// input, outputs, ...). Connections and sessions are the server frame's
// (server/card_node.h); the card takes care of faults, unplug/plug, set
// interface, reset, the DAC power-up word and the packet log; everything a
// packet means beyond that is a part's business.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "server/card_node.h"
#include "wire/card_model.h"

namespace dq4410::sim {

using server::CancelToken;
using server::kPipeCmd;
using server::kPipeOut;
using server::kPipes;
using server::kPipeSamples;
using server::kPipeStatus;
using server::waitOrCancel;

// Command-line settings every card sees.
struct SimOptions {
    std::string dir;
    unsigned cards = 2;
    bool fast = false;                               // --fast: stream as fast as the host reads
    uint32_t fifoSamples = wire::kCard.fifoSamples;  // --fifo SAMPLES: the card's sample FIFO
};

class Card;

// One area of the card's behaviour. Every callback may come from any
// connection thread, several at once (one per pipe and host): a part guards
// its own state.
class CardPart {
public:
    explicit CardPart(Card& card) : m_card(card) {}
    virtual ~CardPart() = default;
    CardPart(const CardPart&) = delete;
    CardPart& operator=(const CardPart&) = delete;

    virtual const char* name() const = 0;

    // After every part of the card exists: look up other parts, start timers
    // and threads. stop() ends and joins them; it runs before destruction.
    virtual void start() {}
    virtual void stop() {}

    // Every packet the card receives, in arrival order per pipe: pipe 0
    // command packets (their exact length) and pipe 1 output packets. Every
    // part sees every packet and ignores what is not its own.
    virtual void onCommand(std::span<const uint8_t> packet) {}
    virtual void onOutput(std::span<const uint8_t> packet) {}

    // Reads on the card-to-host pipes (2 samples, 3 status). The first part
    // whose servesPipe answers true serves every read on that pipe. read()
    // fills up to `length` bytes, sets *got and returns true; false fails the
    // transfer. A read that waits must watch `cancel` (see waitOrCancel).
    virtual bool servesPipe(unsigned pipe) const { return false; }
    virtual bool read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                      const CancelToken& cancel) {
        return false;
    }

    // Keys this part adds to the card's `state` object.
    virtual void addState(Json& state) const {}

    // The host reset the port; the card was unplugged (false) or plugged (true).
    virtual void onReset() {}
    virtual void onPlug(bool plugged) {}

protected:
    Card& m_card;
};

using PartFactory = std::function<std::unique_ptr<CardPart>(Card&)>;

// Registers a part type for every card; parts are created in registration
// order (by name, which is stable across builds). Use DQ4410_SIM_PART.
struct PartRegistration {
    PartRegistration(const char* name, PartFactory factory);
};
#define DQ4410_SIM_PART_CAT2(a, b) a##b
#define DQ4410_SIM_PART_CAT(a, b)  DQ4410_SIM_PART_CAT2(a, b)
#define DQ4410_SIM_PART(Type)                                                            \
    static ::dq4410::sim::PartRegistration DQ4410_SIM_PART_CAT(registration_, __LINE__)( \
        #Type, [](::dq4410::sim::Card& card) { return std::make_unique<Type>(card); })

// The result of a `set` key handler: empty when accepted, else the error
// shown to the user (dq4410-simctl then exits 2).
using KeySetter = std::function<std::string(const std::string& value)>;

// StallAfter: the pipe lets a given number of transfers pass, then stalls
// (the fault becomes Stall as the next transfer reaches the card).
enum class Fault { None, Fail, Stall, StallAfter, FailOnceAfter };

class Card : public server::CardNode {
public:
    Card(unsigned index, const SimOptions& options);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    unsigned index() const { return m_index; }
    const SimOptions& options() const { return m_options; }

    // ---- for parts ---------------------------------------------------------
    template <class T>
    T* findPart() const {
        for (const auto& p : m_parts) {
            if (auto* t = dynamic_cast<T*>(p.get())) return t;
        }
        return nullptr;
    }
    // Registers `dq4410-simctl set CARD key=value`. Call from a part's
    // constructor or start().
    void addKey(const std::string& key, const std::string& help, KeySetter setter);

    // ---- for the simulator -------------------------------------------------
    void start();  // starts the parts
    void stop();   // stops the parts (after every connection ended)

    // Control commands.
    // "PIPE HEX" per packet; with times, "PIPE MICROSECONDS HEX", the
    // microseconds on the monotonic clock when the packet came.
    std::string packetLog(bool times = false) const;
    void clearPacketLog();
    std::string stateJson() const;
    // passes: for StallAfter, the transfers that still pass before the stall.
    void setFault(unsigned pipe, Fault fault, unsigned passes = 0) {
        m_stallPasses[pipe].store(passes > unsigned(INT32_MAX) ? INT32_MAX : int(passes));
        m_faults[pipe].store(int(fault));
    }
    // Applies key=value; returns an error text or empty.
    std::string setKey(const std::string& key, const std::string& value);
    std::string keyHelp() const;

protected:
    uint32_t write(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data,
                   const CancelToken& cancel) override;
    uint32_t read(uint32_t session, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                  const CancelToken& cancel) override;
    uint32_t setInterface(uint32_t session, uint16_t setting) override;
    uint32_t reset(uint32_t session) override;
    void plugChanged(bool plugged) override;

private:
    // Holds a transfer while its pipe is stalled; false when the host gave
    // up meanwhile. True with *fail when the pipe's transfers fail.
    bool passFault(unsigned pipe, const CancelToken& cancel, bool* fail);
    bool handleWrite(unsigned pipe, const std::vector<uint8_t>& data);
    void logPacket(unsigned pipe, const std::vector<uint8_t>& data);

    const unsigned m_index;
    const SimOptions m_options;
    std::vector<std::unique_ptr<CardPart>> m_parts;

    std::atomic<int> m_faults[kPipes] = {};
    std::atomic<int> m_stallPasses[kPipes] = {};  // StallAfter, FailOnceAfter: transfers still to pass

    std::mutex m_dispatch[2];  // per host-to-card pipe: packets in order

    mutable std::mutex m_logLock;
    struct LoggedPacket {
        unsigned pipe;
        int64_t arrivedUs;  // monotonic clock
        std::vector<uint8_t> bytes;
    };
    std::deque<LoggedPacket> m_log;
    uint64_t m_logDropped = 0;

    std::atomic<uint32_t> m_interface{0};
    std::atomic<uint32_t> m_resets{0};
    std::atomic<bool> m_dacPowered{false};
    std::atomic<uint64_t> m_unknownCommands{0};

    mutable std::mutex m_keyLock;
    struct Key {
        std::string help;
        KeySetter setter;
    };
    std::map<std::string, Key> m_keys;
};

}  // namespace dq4410::sim

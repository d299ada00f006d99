// The simulated card: the frame every card behaviour plugs into.
//
// A Card owns its parts (CardPart objects, one per area of the card: analog
// input, outputs, ...). The frame takes care of connections, sessions,
// faults, unplug/plug, set interface, reset, the DAC power-up word and the
// packet log; everything a packet means beyond that is a part's business.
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

namespace dq4410::sim {

inline constexpr unsigned kPipes = 4;
inline constexpr unsigned kPipeCmd = 0, kPipeOut = 1, kPipeSamples = 2, kPipeStatus = 3;

// Command-line settings every card sees.
struct SimOptions {
    std::string dir;
    unsigned cards = 2;
    bool fast = false;             // --fast: stream as fast as the host reads
    uint32_t fifoSamples = 65536;  // --fifo SAMPLES: the card's sample FIFO
};

class Card;

// Why a card-side read must give up: the host cancelled it or closed the
// connection, the card was unplugged, or the simulator is stopping.
class CancelToken {
public:
    CancelToken(const Card& card, int fd, uint32_t session) : m_card(card), m_fd(fd), m_session(session) {}
    bool cancelled() const;

private:
    const Card& m_card;
    int m_fd;
    uint32_t m_session;
};

// Waits on cv until pred() holds or the token is cancelled (checked every
// few milliseconds); returns pred(). lock must hold cv's mutex.
template <class Pred>
bool waitOrCancel(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const CancelToken& token,
                  Pred pred) {
    while (!pred()) {
        if (token.cancelled()) return false;
        cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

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

enum class Fault { None, Fail, Stall };

class Card {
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
    bool plugged() const { return m_plugged.load(); }
    bool stopping() const { return m_stopping.load(); }

    // ---- for the server ----------------------------------------------------
    void start();  // starts the parts
    void stop();   // stops the parts (after every connection ended)
    // Serves one accepted connection to this card's node until it ends.
    void serve(int fd);
    // Shuts down every connection of this card (unplug, simulator stop).
    void dropConnections();
    void setPlugged(bool plugged);
    void beginStopping() { m_stopping.store(true); }

    // Control commands.
    std::string packetLog() const;
    void clearPacketLog();
    std::string stateJson() const;
    void setFault(unsigned pipe, Fault fault) { m_faults[pipe].store(int(fault)); }
    // Applies key=value; returns an error text or empty.
    std::string setKey(const std::string& key, const std::string& value);
    std::string keyHelp() const;

    bool sessionAlive(uint32_t session) const;

private:
    struct Session {
        int mainFd;
        std::set<int> pipeFds;
    };

    void serveSession(int fd);
    void servePipe(int fd, uint32_t session, unsigned pipe);
    bool handleWrite(unsigned pipe, const std::vector<uint8_t>& data);
    void logPacket(unsigned pipe, const std::vector<uint8_t>& data);
    void registerFd(int fd);
    void unregisterFd(int fd);

    const unsigned m_index;
    const SimOptions m_options;
    std::vector<std::unique_ptr<CardPart>> m_parts;

    std::atomic<bool> m_plugged{true};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_faults[kPipes] = {};

    mutable std::mutex m_lock;  // sessions, connections
    uint32_t m_nextSession = 0;
    std::map<uint32_t, Session> m_sessions;
    std::set<int> m_fds;

    std::mutex m_dispatch[2];  // per host-to-card pipe: packets in order

    mutable std::mutex m_logLock;
    std::deque<std::pair<unsigned, std::vector<uint8_t>>> m_log;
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

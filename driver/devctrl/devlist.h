// The per-card record and the list of open cards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_ctrl/aicfg.h"
#include "ai_ctrl/dllthread.h"
#include "ai_ctrl/singleread.h"
#include "ao_ctrl/aochan.h"
#include "dq4410.h"
#include "userinc/handle.h"
#include "userinc/lock.h"

namespace dq4410 {

// All library state of one open card. Members are destroyed in reverse order
// of declaration, so the lock pointers (last) go first, then the AO records,
// then the AI engines.
struct _DEV_NODE {
    _DEV_NODE();
    ~_DEV_NODE();
    _DEV_NODE(const _DEV_NODE&) = delete;
    _DEV_NODE& operator=(const _DEV_NODE&) = delete;

    // Set by DeviceOpen before the record is listed. DeviceClose sets
    // m_hDevice to -1 under g_DevListLock, which FindDevice holds to read it.
    uint32_t m_nIndex = 0;
    HANDLE m_hDevice = DQ4410_INVALID_HANDLE;
    // Which card this is, whatever its index now (platform::cardIdentity):
    // its claims are named by it, and opening it again finds this record.
    // Set by DeviceOpen before the record is listed, never changed.
    std::string m_sIdentity;

    // Analog input: the claim "DQ4410_AI_<identity>" (-1 while none is held),
    // the current engine (starts at the single-shot one), both engines and
    // the acquisition record as last built and edited.
    // The claim: InitChan sets it, DeviceClose takes it (exchange); any
    // export reads it.
    std::atomic<HANDLE> m_hAIMutex{DQ4410_INVALID_HANDLE};
    // m_pAI and m_AICfg: written by the configuring exports (InitChan, the
    // timing and trigger calls) on the caller's thread. The timing and trigger
    // calls write them under m_AIThread's control lock, where the runs of both
    // engines read the record as they start, so a trigger call and a Start or
    // Read on two threads come one after the other. InitChan takes only
    // m_claimLock: configuring a card afresh while another thread uses it is
    // the caller's to avoid. Every AI export reads m_pAI without a lock
    // (threads claiming the card with InitChan at once, a Read beside a
    // CfgTiming): an atomic pointer.
    std::atomic<IBaseAI*> m_pAI{&m_AISingle};
    CDllThread m_AIThread;
    CSingleRead m_AISingle;
    AICfgRecord m_AICfg{};
    // The clock source of the last DQ4410_AI_CfgTiming (0 internal, 1
    // external): byte 3 of the record cannot tell an external clock from an
    // armed edge trigger. Written like m_AICfg.
    uint32_t m_nClockSource = 0;

    // AO channel records: 0..3 used; 4 and 5 are built and never addressed.
    _AO_CHAN m_AOChan[kAORecords];
    // Held by AI_InitChan and AO_InitChan: threads of this process claiming
    // at once must not each try the named object, or all but one would be
    // refused as if another process held it and could drop the claim the
    // first had just recorded (its lock then outlives the card's close).
    std::mutex m_claimLock;
    // The card behind m_hDevice left for good (the handle is dead): the
    // record's claims are given up, so the card's next handle, in this
    // process or another, may take them, and opening the card again never
    // hands this record out. Set once, under m_claimLock.
    std::atomic<bool> m_bCardGone{false};

    // Three locks, each created with the record, never replaced. Only the
    // third has a user: it serialises the AO sample writes of this card (the
    // output threads and synchronous writes of all its channels).
    std::shared_ptr<CLock> m_spLock1;
    std::shared_ptr<CLock> m_spLock2;
    std::shared_ptr<CLock> m_spAOLock;
};

// Open cards in order of opening. Changed only by open and close, and read
// only, under g_DevListLock: the AO output threads look their card up at
// every sample while the caller may be opening or closing another card.
extern std::mutex g_DevListLock;
extern std::vector<std::shared_ptr<_DEV_NODE>> g_DevList;

// The first record whose handle equals h, or null.
std::shared_ptr<_DEV_NODE> FindDevice(HANDLE h);
// The open record of the card with this identity whose handle still reaches
// the card (see GiveUpClaimsIfGone), or null.
std::shared_ptr<_DEV_NODE> FindDeviceByIdentity(const std::string& identity);
// Every open record of the card with this identity, dead ones included.
std::vector<std::shared_ptr<_DEV_NODE>> RecordsOfCard(const std::string& identity);

// When the record's handle is dead for good (the card was unplugged; it may
// be back in its port under a new handle), marks the record so (m_bCardGone)
// and lets go of its claims: their names are free for the card's next
// handle, while the record keeps its claim handles, so its own exports go on
// answering as they did (the card's error) until it is closed. True when the
// record is so marked. Takes m_claimLock.
bool GiveUpClaimsIfGone(_DEV_NODE& node);

// The name of a claim on this card: "DQ4410_AI_<identity>" for the analog
// input (what = "AI"), "DQ4410_AO_Chan<ch>_<identity>" for an AO channel
// (what = "AO_Chan<ch>"). A card keeps its claims whatever index it has.
std::string ClaimName(const _DEV_NODE& node, const std::string& what);

// Set-up after a successful open: attaches the handle to the engines and
// sends the DAC power-up packet (its result is not checked).
void InitNode(_DEV_NODE& node);

// The cards there are now (simulated and USB, in enumeration order).
unsigned CountCards();

// Opens the card at enumeration index nIndex, or finds it open already in
// this process: DQ4410_OK with hDevice set to its record's handle, or
// DQ4410_ERR_NO_DEVICE (hDevice untouched). One live record per card: a card
// open under a dead handle gets a fresh record, and the dead ones give their
// claims up first.
int32_t OpenCard(unsigned nIndex, HANDLE& hDevice);

// Stops whatever runs on the card (AO outputs, then the AI worker), takes the
// record off the list, closes its handle and its AI claim. DQ4410_OK, or
// DQ4410_ERR_BAD_HANDLE when another close took the record first.
int32_t CloseCard(_DEV_NODE& node);

}  // namespace dq4410

// Opening, counting and closing cards.
#include <algorithm>

#include "devctrl/devlist.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace dq4410 {

_DEV_NODE::_DEV_NODE() {
    // (The engines and AO records are constructed before this body; their
    // set-up that follows the lock pointers goes below them.)
    m_spLock1.reset(new CLock);
    m_spLock2.reset(new CLock);
    m_spAOLock.reset(new CLock);
    for (uint32_t c = 0; c < kAOChannels; ++c) m_AOChan[c].m_pAO->SetChannel(c);
}

_DEV_NODE::~_DEV_NODE() {
    if (isValidHandle(m_hAIMutex)) platform::closeNamedObject(m_hAIMutex);
}

namespace {

// The engines of AO channels 0..3 reach the card through its handle and
// share its AO lock.
void AttachAOChannels(_DEV_NODE& node) {
    for (uint32_t c = 0; c < kAOChannels; ++c) {
        node.m_AOChan[c].m_Writer.AttachDevice(node.m_hDevice, 0, 0);
        node.m_AOChan[c].m_Writer.AttachAOLock(node.m_spAOLock);
    }
}

// Stops every running output as DQ4410_AO_Stop with mode 0 does.
void StopAOChannels(_DEV_NODE& node) {
    for (uint32_t c = 0; c < kAOChannels; ++c) {
        IBaseAO* engine = node.m_AOChan[c].m_pAO;
        if (engine && engine->IsRunning()) engine->Stop(0);
    }
}

}  // namespace

void InitNode(_DEV_NODE& node) {
    // Engines attach to the handle here (AI engines, then AO channels 0..3).
    node.m_AIThread.AttachDevice(node.m_hDevice, 0, 0);
    node.m_AISingle.AttachDevice(node.m_hDevice, 0, 0);
    AttachAOChannels(node);

    // Make the DAC ready. Not checked: the open succeeds even if this fails.
    SendPacket512(node.m_hDevice, DQ4410_OUT_DAC_WORD, DacPowerUpWord());
}

unsigned CountCards() { return unsigned(platform::enumerateDevices().size()); }

int32_t OpenCard(unsigned nIndex, HANDLE& hDevice) {
    // The card now at nIndex: when this process has it open already
    // (perhaps under another index, before a card left), the same handle.
    // A handle of it that died (the card was unplugged and is back) is
    // never handed out again: the caller gets a fresh one, and the dead
    // one gives its claims up to it.
    const std::vector<std::string> paths = platform::enumerateDevices();
    if (nIndex >= paths.size()) return DQ4410_ERR_NO_DEVICE;
    const std::string identity = platform::cardIdentity(paths[nIndex]);
    for (const auto& record : RecordsOfCard(identity)) GiveUpClaimsIfGone(*record);
    if (auto open = FindDeviceByIdentity(identity)) {
        hDevice = open->m_hDevice;
        return DQ4410_OK;
    }
    int error = 0;
    HANDLE h = platform::openDevice(paths[nIndex], &error);
    if (!isValidHandle(h)) return DQ4410_ERR_NO_DEVICE;
    std::shared_ptr<_DEV_NODE> node;
    try {
        node = std::make_shared<_DEV_NODE>();
    } catch (...) {
        platform::closeDevice(h);
        throw;
    }
    node->m_nIndex = nIndex;
    node->m_hDevice = h;
    node->m_sIdentity = identity;
    InitNode(*node);
    {
        std::lock_guard<std::mutex> lock(g_DevListLock);
        // Another thread may have opened the same card meanwhile: one
        // record per card.
        auto same = std::find_if(g_DevList.begin(), g_DevList.end(), [&](const auto& listed) {
            return listed->m_sIdentity == identity && !listed->m_bCardGone.load();
        });
        if (same == g_DevList.end()) {
            g_DevList.push_back(node);
            hDevice = h;
            return DQ4410_OK;
        }
        hDevice = (*same)->m_hDevice;
    }
    platform::closeDevice(h);
    return DQ4410_OK;
}

int32_t CloseCard(_DEV_NODE& node) {
    // Whatever runs on the card stops here, while the handle still
    // reaches the card: AO output threads, then a running AI worker, whose
    // stop packet would otherwise be lost and leave the card streaming.
    StopAOChannels(node);
    // Also wakes every Read and wait still inside the AI engine on other
    // threads; they answer DQ4410_ERR_DEVICE and let go of the record.
    // (A single-shot read ends with its transfers once the card is closed.)
    node.m_AIThread.Close();
    // The record leaves the list before its descriptor is closed: once
    // closed, the number may come back at once from an open on another
    // thread, and must then find that card's record, never this one. Of
    // two closes of one card, the one that takes it off the list closes it.
    HANDLE device;
    {
        std::lock_guard<std::mutex> lock(g_DevListLock);
        device = node.m_hDevice;
        if (!isValidHandle(device)) return DQ4410_ERR_BAD_HANDLE;
        node.m_hDevice = invalidHandle();
        std::erase_if(g_DevList, [&](const auto& listed) { return listed.get() == &node; });
    }
    platform::closeDevice(device);
    // The AI claim goes with the close, even while another thread's call
    // still holds the record.
    const HANDLE claim = node.m_hAIMutex.exchange(invalidHandle());
    if (isValidHandle(claim)) platform::closeNamedObject(claim);
    return DQ4410_OK;
}

}  // namespace dq4410

#include "devctrl/devlist.h"

#include "devctrl/dllapp.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"

namespace dq4410 {

// Defined before theApp so that the list outlives ExitInstance at unload.
std::mutex g_DevListLock;
std::vector<std::shared_ptr<_DEV_NODE>> g_DevList;

std::shared_ptr<_DEV_NODE> FindDevice(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_DevListLock);
    for (const auto& node : g_DevList) {
        if (node->m_hDevice == h) return node;
    }
    return nullptr;
}

std::shared_ptr<_DEV_NODE> FindDeviceByIdentity(const std::string& identity) {
    std::lock_guard<std::mutex> lock(g_DevListLock);
    for (const auto& node : g_DevList) {
        if (node->m_sIdentity == identity && !node->m_bCardGone.load()) return node;
    }
    return nullptr;
}

std::vector<std::shared_ptr<_DEV_NODE>> RecordsOfCard(const std::string& identity) {
    std::lock_guard<std::mutex> lock(g_DevListLock);
    std::vector<std::shared_ptr<_DEV_NODE>> records;
    for (const auto& node : g_DevList) {
        if (node->m_sIdentity == identity) records.push_back(node);
    }
    return records;
}

bool GiveUpClaimsIfGone(_DEV_NODE& node) {
    if (node.m_bCardGone.load()) return true;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lock(g_DevListLock);
        h = node.m_hDevice;
    }
    // A closed record has let go of its card already.
    if (!isValidHandle(h) || !platform::deviceGone(h)) return false;
    std::lock_guard<std::mutex> claiming(node.m_claimLock);
    if (!node.m_bCardGone.exchange(true)) {
        platform::releaseNamedObject(node.m_hAIMutex.load());
        for (uint32_t c = 0; c < kAOChannels; ++c) platform::releaseNamedObject(node.m_AOChan[c].m_hMutex);
    }
    return true;
}

std::string ClaimName(const _DEV_NODE& node, const std::string& what) {
    return "DQ4410_" + what + "_" + node.m_sIdentity;
}

bool CDllApp::InitInstance() {
    // The platform's state is built now, inside theApp's construction, so it
    // is destroyed after ExitInstance has closed the cards.
    platform::initialise();
    return true;
}

int CDllApp::ExitInstance() {
    // Copy the handles first: each close removes its record from the list.
    std::vector<HANDLE> handles;
    {
        std::lock_guard<std::mutex> lock(g_DevListLock);
        handles.reserve(g_DevList.size());
        for (const auto& node : g_DevList) handles.push_back(node->m_hDevice);
    }
    // Each as DQ4410_DeviceClose closes it; the results do not matter.
    for (HANDLE h : handles) onCard(h, CloseCard);
    return 0;
}

static CDllApp theApp;

}  // namespace dq4410

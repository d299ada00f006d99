#include "devctrl/devlist.h"

#include "devctrl/dllapp.h"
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
        if (node->m_sIdentity == identity) return node;
    }
    return nullptr;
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
    for (HANDLE h : handles) DQ4410_DeviceClose(h);
    return 0;
}

static CDllApp theApp;

}  // namespace dq4410

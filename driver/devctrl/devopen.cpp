#include <algorithm>

#include "devctrl/devlist.h"
#include "devctrl/export_frame.h"

using namespace dq4410;

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DeviceClose(HANDLE hDevice) {
    return guarded([&]() -> int32_t {
        auto node = FindDevice(hDevice);
        if (!node) return -20002;
        node->m_hDevice = invalidHandle();
        std::erase(g_DevList, node);
        return 0;
    });
}

// The open handles of one backend: each handle's descriptor names the
// backend's state for that card. Lookups hand out shared ownership, so a
// transfer running on another thread keeps the card's state alive after a
// close has taken the handle out of the table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptor.h"

namespace dq4410::platform {

template <class Device>
class HandleTable {
public:
    // Files dev under fd; its handle.
    HANDLE add(int fd, std::shared_ptr<Device> dev) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_devices[fd] = std::move(dev);
        return toHandle(fd);
    }
    // The card behind h; null for a handle this table does not hold.
    std::shared_ptr<Device> find(HANDLE h) const {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_devices.find(toFd(h));
        return it == m_devices.end() ? nullptr : it->second;
    }
    // Takes h out of the table; its card, or null when h was not in it.
    std::shared_ptr<Device> remove(HANDLE h) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_devices.find(toFd(h));
        if (it == m_devices.end()) return nullptr;
        std::shared_ptr<Device> dev = std::move(it->second);
        m_devices.erase(it);
        return dev;
    }
    // remove for a close: the card is marked closed (Device::closed) as it
    // leaves the table, so the transfers still running on other threads see
    // it at once.
    std::shared_ptr<Device> removeForClose(HANDLE h) {
        std::shared_ptr<Device> dev = remove(h);
        if (dev) dev->closed.store(true);
        return dev;
    }

    // Every card in the table now (taken while the table's lock is held; the
    // caller works on them without it).
    std::vector<std::shared_ptr<Device>> all() const {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::shared_ptr<Device>> out;
        out.reserve(m_devices.size());
        for (const auto& [fd, dev] : m_devices) out.push_back(dev);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::map<int, std::shared_ptr<Device>> m_devices;
};

}  // namespace dq4410::platform

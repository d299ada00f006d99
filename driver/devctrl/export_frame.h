// The frame every export runs its work in: no exception crosses the library's
// interface; each one becomes a status code. Exports on an open card also
// share their opening: the checks that come before the card, the card itself,
// then the work on its record.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "devctrl/devlist.h"
#include "dq4410.h"

namespace dq4410 {

template <class F>
int32_t guarded(F&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return DQ4410_ERR_OUT_OF_MEMORY;  // 开辟空间不足
    } catch (...) {
        return DQ4410_ERR_DEVICE;  // 设备错误反馈
    }
}

// Inside the guard: first() (the checks an export makes before it looks the
// card up, such as its own channel number; DQ4410_OK or the code that
// answers), then the card hDevice (DQ4410_ERR_BAD_HANDLE when it names no open
// card), then work(record). The record stays alive until work returns, even
// if another thread closes the card meanwhile. Work that fails because the
// card left for good makes the record give up its claims (GiveUpClaimsIfGone).
template <class First, class Work>
int32_t onCard(HANDLE hDevice, First&& first, Work&& work) noexcept {
    return guarded([&]() -> int32_t {
        if (const int32_t code = first(); code != DQ4410_OK) return code;
        const std::shared_ptr<_DEV_NODE> node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        const int32_t code = work(*node);
        if (code != DQ4410_OK) GiveUpClaimsIfGone(*node);
        return code;
    });
}

// The same for an export with no check before the card.
template <class Work>
int32_t onCard(HANDLE hDevice, Work&& work) noexcept {
    return onCard(
        hDevice, [] { return DQ4410_OK; }, std::forward<Work>(work));
}

}  // namespace dq4410

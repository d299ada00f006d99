// The frame every export runs its work in: no exception crosses the library's
// interface; each one becomes a status code.
#pragma once

#include <cstdint>
#include <new>

#include "dq4410.h"

namespace dq4410 {

inline constexpr int32_t kOk = 0;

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

}  // namespace dq4410

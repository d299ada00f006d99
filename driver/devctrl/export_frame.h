// The frame every export runs its work in: no exception crosses the library's
// interface; each one becomes a status code.
#pragma once

#include <cstdint>
#include <new>

namespace dq4410 {

inline constexpr int32_t kOk = 0;

template <class F>
int32_t guarded(F&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return -20058;  // 开辟空间不足
    } catch (...) {
        return -20015;  // 设备错误反馈
    }
}

}  // namespace dq4410

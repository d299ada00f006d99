// The page-backed sample buffer of the acquisition engines and the pool its
// blocks come from. The AI engine stores 16-bit sample words, the AO engine
// 32-bit codes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "userinc/buffer_size.h"
#include "userinc/lock.h"

namespace dq4410 {

// Blocks from the operating system's page allocator, committed read-write.
// Destroying the pool releases every block still listed.
class CVirtualPool {
public:
    CVirtualPool() = default;
    CVirtualPool(const CVirtualPool&) = delete;
    CVirtualPool& operator=(const CVirtualPool&) = delete;
    ~CVirtualPool();

    // A block of at least bytes, zeroed; null when the system has none.
    void* Alloc(std::size_t bytes);
    // Releases a block of this pool; an unknown block is ignored.
    void Free(void* block);
    std::size_t BlockCount() const { return m_blocks.size(); }

private:
    struct Block {
        void* address;
        std::size_t bytes;
    };
    std::vector<Block> m_blocks;
};

// One linear block of elements and the lock that guards it.
template <class T>
class CSampleBuffer {
public:
    CSampleBuffer() : m_spPool(std::make_shared<CVirtualPool>()), m_spLock(new CLock) {}
    CSampleBuffer(const CSampleBuffer&) = delete;
    CSampleBuffer& operator=(const CSampleBuffer&) = delete;
    ~CSampleBuffer() { Release(); }

    // Sizes the block for rate (aggregate, samples/s), at least minSamples
    // elements, in whole scans of channels elements (BufferCapacity).
    // The previous block is released first. False when no block was obtained
    // (also for 0 channels or a size beyond 32-bit counts); the buffer is then
    // empty.
    bool Allocate(uint32_t rate, uint64_t minSamples, uint32_t channels) {
        Release();
        if (channels == 0) return false;
        if (std::max(BaseBufferSize(rate), minSamples) > (uint64_t{1} << 40)) return false;
        const uint64_t capacity = BufferCapacity(rate, minSamples, channels);
        if (capacity > UINT32_MAX) return false;
        const uint64_t bytes = capacity * sizeof(T) + 100;
        if (bytes > SIZE_MAX) return false;
        void* block = m_spPool->Alloc(static_cast<std::size_t>(bytes));
        if (!block) return false;
        m_pData = static_cast<T*>(block);
        m_nCapacity = static_cast<uint32_t>(capacity);
        m_nBufChannels = channels;
        return true;
    }

    void Lock() { m_spLock->Lock(); }
    void Unlock() { m_spLock->Unlock(); }
    const std::shared_ptr<CLock>& GetLock() const { return m_spLock; }

    T* GetData() const { return m_pData; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    uint32_t GetChannels() const { return m_nBufChannels; }
    // Capacity in whole scans; 0 while there is no block.
    uint32_t GetCapacityScans() const { return m_nBufChannels == 0 ? 0 : m_nCapacity / m_nBufChannels; }
    std::size_t BlockBytes() const { return m_pData ? std::size_t{m_nCapacity} * sizeof(T) + 100 : 0; }

private:
    void Release() {
        if (m_pData) m_spPool->Free(m_pData);
        m_pData = nullptr;
        m_nCapacity = 0;
        m_nBufChannels = 0;
    }

    // Made with the buffer, never replaced.
    std::shared_ptr<CVirtualPool> m_spPool;
    std::shared_ptr<CLock> m_spLock;
    // Changed only by Allocate, which the owner calls while no other thread
    // uses the block: the AI engine under m_spLock with no worker running,
    // the AO engine with no output thread. The elements are guarded by
    // m_spLock in the AI engine; the AO engine's output thread only reads.
    T* m_pData = nullptr;
    uint32_t m_nCapacity = 0;
    uint32_t m_nBufChannels = 0;
};

}  // namespace dq4410

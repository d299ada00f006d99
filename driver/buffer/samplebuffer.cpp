/*
 * Takes pages from the platform layer and lists each block with its size, which Free and the
 * destructor need to return it.
 */
#include "buffer/samplebuffer.h"

#include <algorithm>

#include "platform/platform.h"

namespace dq4410 {

CVirtualPool::~CVirtualPool() {
    for (const Block& b : m_blocks) platform::freePages(b.address, b.bytes);
}

void* CVirtualPool::Alloc(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    // If growing the list throws, no pages have been taken yet, so none leak.
    m_blocks.reserve(m_blocks.size() + 1);  // so the push below cannot fail
    void* p = platform::allocPages(bytes);
    if (p) m_blocks.push_back({p, bytes});
    return p;
}

void CVirtualPool::Free(void* block) {
    auto it = std::find_if(m_blocks.begin(), m_blocks.end(),
                           [block](const Block& b) { return b.address == block; });
    // Alloc never lists null, so freeing null ends here.
    if (it == m_blocks.end()) return;
    platform::freePages(it->address, it->bytes);
    m_blocks.erase(it);
}

}  // namespace dq4410

// Source-chain DMA for VIF0, VIF1 and GIF: the tags from TADR are walked at once and their data collected into
// one contiguous chain buffer, which becomes a single piece of the channel's queue. Chain buffers are pooled so
// that a frame's display lists reuse the memory of the previous frame's.
#include <algorithm>
#include <cstring>

#include "common/ErrorLine.h"
#include "common/Unaligned.h"
#include "runtime/ee/DmaController.h"

namespace {

// A walk stops at the first of these limits, with TADR at the tag it did not take; the next start continues
// there. A chain that loops back on itself reaches one of them. The byte limit is as much as the renderer
// layer's command ring holds.
constexpr unsigned kMaxTagsPerWalk = 4096;
constexpr size_t kMaxBytesPerWalk = size_t{32} << 20;
constexpr unsigned kWalkLimitReportBudget = 12;
constexpr size_t kLargeBufferBytes = size_t{4} << 20;
constexpr size_t kMaxPooledBuffers = 8;
constexpr size_t kSmallestPooledBuffer = 4096;
constexpr size_t kLargestPooledBuffer = 0x1000'0000;

constexpr const char* kChannelNames[] = {"VIF0", "VIF1", "GIF"};

// Room for `bytes` more bytes. A small buffer grows geometrically; one that outgrows kLargeBufferBytes takes the
// whole byte limit at once, which is address space until the walk writes it, so a long chain is copied once.
void makeRoom(std::vector<uint8_t>& buffer, size_t bytes) {
    const size_t needed = buffer.size() + bytes;
    if (needed <= buffer.capacity()) return;
    const size_t grown = std::max(needed, 2 * buffer.capacity());
    buffer.reserve(grown <= kLargeBufferBytes ? grown : kMaxBytesPerWalk);
}

}  // namespace

void PS2Memory::reportWalkLimit(unsigned channel, const char* limit, uint32_t tagAddress) {
    if (m_walkLimitReports >= kWalkLimitReportBudget) return;
    ++m_walkLimitReports;
    printErrorLine("[DMA] {} chain walk stopped at its limit of {}; the next start continues at tag {:08x}",
                   kChannelNames[channel], limit, tagAddress);
}

PS2Memory::WalkEnd PS2Memory::walkSourceChain(uint32_t chcrAddress, unsigned channel, uint32_t value) {
    using namespace dma;
    const Chcr chcr{value};
    const std::optional<MfifoRing> ring = channel == kVif1 ? mfifoRing() : std::nullopt;
    const bool tte = chcr.tte() && channel != kGif;
    uint32_t tagAddress = registerFile[chcrAddress + kTadr];
    uint32_t asr0 = registerFile[chcrAddress + kAsr0];
    uint32_t asr1 = registerFile[chcrAddress + kAsr1];
    uint32_t asp = chcr.asp();
    uint32_t upperHalf = value >> 16;
    if (chcrAddress == stalledChannel) stalledChannel = 0;
    std::vector<uint8_t> buffer = acquireChainBuffer(channel);

    unsigned n = 0;
    for (; n < kMaxTagsPerWalk; ++n) {
        const uint32_t t = tagAddress;
        const bool inRing = ring && ring->contains(t);
        uint32_t available = 0;  // bytes the ring's writer has put behind t
        if (inRing) {
            available = (ring->writer - t) & (ring->size - 1);
            if (available < 16) {
                stalledChannel = kVif1Chcr;
                break;
            }
        }
        const auto tagSpan = resolveDmaAddress(*this, t);
        if (!tagSpan || uint64_t{tagSpan->offset} + 16 > tagSpan->size) break;
        const uint8_t* tagBytes = tagSpan->memory + tagSpan->offset;
        const DmaTag tag{Unaligned::Load64(tagBytes)};
        const uint32_t qwc = tag.qwc();
        if (inRing) {
            if (zor7Play && tag.reserved() != 0) {
                discardDamagedMfifoFrame(t, tag.raw, *ring, std::move(buffer));
                return WalkEnd::Damaged;
            }
            if (tag.dataFollowsTag() && available < (uint64_t{qwc} + 1) * 16) {
                stalledChannel = kVif1Chcr;
                break;
            }
        }

        const size_t gathers = (tte ? 8 : 0) + size_t{16} * qwc;
        if (buffer.size() + gathers > kMaxBytesPerWalk) {
            reportWalkLimit(channel, "32 MiB", t);
            break;
        }

        const uint32_t afterData = t + 16 + 16 * qwc;
        uint32_t data = t + 16;
        uint32_t next = 0;
        bool last = false;
        switch (tag.id()) {
            case TagId::Refe:
                data = tag.address();
                next = t + 16;
                last = true;
                break;
            case TagId::Cnt:
                next = afterData;
                break;
            case TagId::Next:
                next = tag.address();
                break;
            case TagId::Ref:
            case TagId::Refs:
                data = tag.address();
                next = t + 16;
                break;
            case TagId::Call:
                next = tag.address();
                if (asp == 0) {
                    asr0 = afterData;
                    asp = 1;
                } else if (asp == 1) {
                    asr1 = afterData;
                    asp = 2;
                }
                break;
            case TagId::Ret:
                if (asp >= 2) {
                    next = asr1;
                    asp = 1;
                } else if (asp == 1) {
                    next = asr0;
                    asp = 0;
                } else {
                    next = t;
                    last = true;
                }
                break;
            case TagId::End:
                next = inRing ? afterData : t;
                last = true;
                break;
        }
        if (inRing) {
            if (tag.dataFollowsTag()) data = ring->wrap(data);
            const TagId id = tag.id();
            if (id != TagId::Next && id != TagId::Call && id != TagId::Ret) next = ring->wrap(next);
        }
        if (tag.id() == TagId::Refs && qwc != 0 && dmaStallCheck(chcrAddress, data, qwc)) {
            stalledChannel = chcrAddress;
            break;
        }

        makeRoom(buffer, gathers);
        if (tte) buffer.insert(buffer.end(), tagBytes + 8, tagBytes + 16);
        if (qwc != 0) {
            const uint64_t bytes = uint64_t{16} * qwc;
            if (ring && ring->contains(data)) {
                // Inside the ring the data wraps at the ring's end to its base.
                appendWrapped(buffer, MemorySpan{rdram + ring->base, ring->size, data - ring->base, false}, bytes);
            } else if (const auto span = resolveDmaAddress(*this, data)) {
                appendWrapped(buffer, *span, bytes);
            } else {
                break;
            }
        }
        upperHalf = tag.upperHalf();
        tagAddress = next;
        if (last || (tag.irq() && chcr.tie())) break;
    }
    if (n == kMaxTagsPerWalk) reportWalkLimit(channel, "4096 tags", tagAddress);

    registerFile[chcrAddress + kTadr] = tagAddress;
    registerFile[chcrAddress + kAsr0] = asr0;
    registerFile[chcrAddress + kAsr1] = asr1;
    registerFile[chcrAddress] = (upperHalf << 16) | (asp << 4) | (value & 0xFFCF);
    lastChainBytes[channel] = buffer.size();
    std::vector<DmaPiece>& queue = channel == kVif0 ? vif0Queue : channel == kVif1 ? vif1Queue : gifQueue;
    if (buffer.empty())
        releaseChainBuffer(std::move(buffer));
    else
        queue.push_back(DmaPiece{0, 0, 0, std::move(buffer)});
    return WalkEnd::Finished;
}

std::vector<uint8_t> PS2Memory::acquireChainBuffer(unsigned channel) {
    std::vector<uint8_t> buffer;
    if (!chainPool) return buffer;
    {
        std::lock_guard lock(m_chainPoolMutex);
        const auto largest = std::max_element(m_chainPool.begin(), m_chainPool.end(),
                                              [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
        if (largest != m_chainPool.end()) {
            buffer = std::move(*largest);
            m_chainPool.erase(largest);
        }
    }
    buffer.clear();
    const uint64_t last = lastChainBytes[channel == dma::kVif1 || channel == dma::kGif ? channel : 0];
    const uint64_t wanted = std::min<uint64_t>(last + last / 8 + kSmallestPooledBuffer, kMaxBytesPerWalk);
    if (buffer.capacity() < wanted) buffer.reserve(wanted);
    return buffer;
}

void PS2Memory::releaseChainBuffer(std::vector<uint8_t>&& buffer) {
    std::vector<uint8_t> taken = std::move(buffer);
    const size_t capacity = taken.capacity();
    if (!chainPool || capacity < kSmallestPooledBuffer || capacity > kLargestPooledBuffer) return;
    taken.clear();
    std::lock_guard lock(m_chainPoolMutex);
    if (m_chainPool.size() < kMaxPooledBuffers) m_chainPool.push_back(std::move(taken));
}

size_t PS2Memory::pooledChainBuffers() {
    std::lock_guard lock(m_chainPoolMutex);
    return m_chainPool.size();
}

#include "runtime/iop/IopSystem.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace orun::iop {

namespace detail {

IopBus::IopBus() : m_ram(kRamSize), m_written(kRamSize) {}

uint32_t IopBus::allocate(uint32_t size, uint32_t alignment) {
    if (size == 0 || size > kAllocEnd - kAllocStart) return 0;
    if (alignment < kGranule || !std::has_single_bit(alignment)) alignment = kGranule;
    const uint64_t need = (uint64_t{size} + kGranule - 1) & ~uint64_t{kGranule - 1};
    uint64_t candidate = kAllocStart;
    auto alignUp = [alignment](uint64_t a) { return (a + alignment - 1) & ~uint64_t{alignment - 1}; };
    candidate = alignUp(candidate);
    for (const auto& [start, length] : m_blocks) {
        if (candidate + need <= start) break;
        candidate = std::max(candidate, alignUp(uint64_t{start} + length));
    }
    if (candidate + need > kAllocEnd) return 0;
    m_blocks.emplace(static_cast<uint32_t>(candidate), static_cast<uint32_t>(need));
    return static_cast<uint32_t>(candidate);
}

bool IopBus::free(uint32_t address) {
    return m_blocks.erase(address) != 0;
}

void IopBus::markWritten(uint32_t address, uint64_t length) {
    if (address >= kRamSize) return;
    const uint64_t end = std::min<uint64_t>(uint64_t{address} + length, kRamSize);
    std::fill(m_written.begin() + address, m_written.begin() + static_cast<std::ptrdiff_t>(end), true);
}

bool IopBus::wasWritten(uint32_t address) const {
    return address < kRamSize && m_written[address];
}

void IopBus::reset() {
    std::fill(m_ram.begin(), m_ram.end(), 0);
    std::fill(m_written.begin(), m_written.end(), false);
    m_blocks.clear();
}

}  // namespace detail

struct IopSystem::State {
    explicit State(IopHost& h) : host(h) {}
    IopHost& host;
    std::mutex mutex;
    std::atomic<bool> threaded{false};
    std::atomic<uint64_t> resets{0};
    detail::IopBus bus;
};

IopSystem::IopSystem(IopHost& host) : m_state(std::make_unique<State>(host)) {}

IopSystem::~IopSystem() = default;

void IopSystem::reset() {
    ++m_state->resets;
    const Lock hold = lock();
    m_state->bus.reset();
}

IopSystem::Lock IopSystem::lock() {
    if (!m_state->threaded.load(std::memory_order_acquire)) return Lock{};
    return Lock{m_state->mutex};
}

void IopSystem::setThreaded(bool threaded) {
    m_state->threaded.store(threaded, std::memory_order_release);
}

bool IopSystem::threaded() const {
    return m_state->threaded.load(std::memory_order_acquire);
}

uint64_t IopSystem::resetCount() const {
    return m_state->resets.load(std::memory_order_relaxed);
}

detail::IopBus& IopSystem::bus() {
    return m_state->bus;
}

}  // namespace orun::iop

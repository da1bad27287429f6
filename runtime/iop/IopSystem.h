#pragma once
// The IOP system the runtime drives: its RAM and allocator on the IOP bus, reset, and the lock that
// serialises the EE side against the IOP thread. The handle holds only a pointer to the state, so
// the runtime can own it by pointer and the state can grow without touching its users.
//
// Today the system is its bus and its lock; the emulator, the core services, the module index and
// the IOP thread join behind the same calls.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/iop/IopHost.h"

namespace orun::iop {

namespace detail {

// The IOP's 2 MiB of RAM and the host-side allocator over it.
class IopBus {
public:
    static constexpr uint32_t kRamSize = 0x20'0000;
    static constexpr uint32_t kAllocStart = 0x1'0000;  // below: the IOP kernel's own area
    static constexpr uint32_t kAllocEnd = 0x1F'0000;   // exclusive
    static constexpr uint32_t kGranule = 16;

    IopBus();

    uint8_t* ram() { return m_ram.data(); }
    const uint8_t* ram() const { return m_ram.data(); }

    // First fit within [kAllocStart, kAllocEnd); sizes round up to 16 bytes, alignment is a power
    // of two (others count as 16). 0 when the size is 0 or nothing fits.
    uint32_t allocate(uint32_t size, uint32_t alignment);
    // False when no allocated block starts at address.
    bool free(uint32_t address);
    // Marks [address, address + length) as written by the host, clamped to the RAM.
    void markWritten(uint32_t address, uint64_t length);
    bool wasWritten(uint32_t address) const;

    // Zeroes the RAM and forgets every block and mark.
    void reset();

private:
    std::vector<uint8_t> m_ram;
    std::vector<bool> m_written;            // one flag per byte
    std::map<uint32_t, uint32_t> m_blocks;  // start -> size
};

}  // namespace detail

class IopSystem {
public:
    // Holds the system mutex while the IOP runs on its own thread; empty when it runs inline.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(std::mutex& mutex) : m_hold(mutex) {}
        bool ownsLock() const { return m_hold.owns_lock(); }

    private:
        std::unique_lock<std::mutex> m_hold;
    };

    explicit IopSystem(IopHost& host);
    ~IopSystem();  // stops the IOP thread
    IopSystem(const IopSystem&) = delete;
    IopSystem& operator=(const IopSystem&) = delete;

    // Back to power-on: counters cleared and, under the lock, the IOP machine and its RAM reset.
    void reset();
    [[nodiscard]] Lock lock();

    void setThreaded(bool threaded);
    bool threaded() const;
    uint64_t resetCount() const;

    // The bus; hold lock() while touching it from the EE side.
    detail::IopBus& bus();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace orun::iop

#pragma once
// The state of the arcade board's JVS I/O node: the two mailboxes the board's JVS module talks through,
// the node's address, coin counter and exchange sequence numbers, and the player input words the
// per-vblank cabinet step stores. The bus runs the mailbox (IopBus::write16: the write of the last
// request byte runs one exchange) and answers packets (IopBus::processJvsPacket) on behalf of the I/O
// board: switches, coins and light-gun positions from the input words, and the general-purpose output
// byte (the start lamps) published for the cabinet-output server.
//
// A JVS packet, in both directions: sync 0xE0, destination node (0xFF broadcast, answers go to node 0),
// length L of the bytes that follow including the checksum, L - 1 data bytes, checksum. An answer's
// data are a status byte, then per command a report byte and the report's data.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orun::iop::detail {

struct JvsNodeState {
    static constexpr uint32_t kMailboxBytes = 768;
    static constexpr uint64_t kIdleInputWord = 0xFFFF'FFFF;
    static constexpr size_t kPacketSlotBytes = 256;  // each request slot and each answer area
    // The two packet slots of the request mailbox and the answer areas of the reply mailbox.
    static constexpr size_t kRequestSlotA = 0x22;
    static constexpr size_t kRequestSlotB = 0x122;
    static constexpr size_t kAnswerSlotA = 0x5A;
    static constexpr size_t kAnswerSlotB = 0x15A;

    uint8_t mailboxEnabled = 0;  // the request mailbox accepts writes only while set
    uint8_t replyCounter = 0;    // one per accepted exchange, wrapping
    uint8_t nodeAddress = 0;     // 0: no address assigned yet
    uint16_t lastSequenceA = 0;
    uint16_t lastSequenceB = 0;
    uint16_t coinCounter = 0;  // 14 bits used
    // Per player: switch word << 32 | x << 16 | y. Stored by the game thread without the IOP lock.
    std::atomic<uint64_t> inputWords[2] = {kIdleInputWord, kIdleInputWord};
    std::atomic<uint32_t> coinPulses{0};  // coin insertions not yet taken, stored by the game thread
    std::array<uint8_t, kMailboxBytes> requestMailbox{};
    std::array<uint8_t, kMailboxBytes> replyMailbox{};

    void reset();
};

}  // namespace orun::iop::detail

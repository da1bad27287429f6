#include "runtime/iop/JvsNode.h"

#include <algorithm>

#include "runtime/iop/IopBus.h"

namespace orun::iop::detail {

void JvsNodeState::reset() {
    mailboxEnabled = 0;
    replyCounter = 0;
    nodeAddress = 0;
    lastSequenceA = 0;
    lastSequenceB = 0;
    coinCounter = 0;
    for (auto& word : inputWords) word.store(kIdleInputWord, std::memory_order_relaxed);
    coinPulses.store(0, std::memory_order_relaxed);
    requestMailbox.fill(0);
    replyMailbox.fill(0);
}

// No I/O board protocol is spoken here yet: the exchange leaves the reply mailbox as it is and every
// packet goes unanswered, so the board's JVS module sees a node that never replies.
void IopBus::runJvsExchange() {}

void IopBus::processJvsPacket(std::span<const uint8_t>, std::span<uint8_t> answer) {
    std::fill(answer.begin(), answer.end(), uint8_t{0});
}

}  // namespace orun::iop::detail

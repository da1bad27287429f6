// The SIO2 controller: transfer descriptors, the two byte queues, ctrl and istat, and the dispatch of a
// completed command to the card, the pad or an empty port.

#include "runtime/iop/Sio2.h"

namespace orun::iop::detail {

namespace {

// Keeps the SIO2 register words and turns guest command bytes into answers through two queues.
// Bytes collect in inputFifo under the current send3 descriptor, and the last expected byte
// dispatches the whole command at once, so its answer already waits in outputFifo when the guest
// sets the start bit in ctrl. That bit only marks completion in istat and asks for the interrupt.
// Writing send3[0] begins a sequence and has to come before the command bytes; dmaBlock must be
// set after it, because that write clears it.
constexpr uint32_t kCtrlInitial = 0x3BC;
constexpr uint32_t kRecv2Initial = 0xF;
constexpr uint32_t kCtrlStart = 1u << 0;
constexpr uint32_t kCtrlResetQueues = (1u << 2) | (1u << 3);
constexpr uint32_t kIstatTransferDone = 1u << 0;

constexpr uint8_t kDeviceCard = 0x81;
constexpr uint8_t kDevicePad = 0x01;
constexpr uint8_t kNoAnswer = 0xFF;

// recv1 bits the pad toggles and sets, and those a pad command on port 1 adds.
constexpr uint32_t kRecv1PadToggleLow = 1u << 8;
constexpr uint32_t kRecv1PadToggleHigh = 1u << 9;
constexpr uint32_t kRecv1PadDone = 1u << 12;
constexpr uint32_t kRecv1PadPort1 = 0x2D000;

struct Descriptor {  // a send3 word
    uint32_t raw = 0;
    constexpr uint32_t port() const { return raw & 1; }
    // The count includes the device byte: a raw value of 0x501 means port 1 and a 5-byte command.
    constexpr uint32_t length() const { return (raw >> 8) & 0x3FF; }  // command bytes
};

}  // namespace

uint32_t Sio2::readRegister(uint32_t address) const {
    if (address >= kSend3 && address < kSend12) return send3[(address - kSend3) / 4];
    if (address >= kSend12 && address < kCommandFifo) {
        // Each send1/send2 pair spans 8 bytes and bit 2 picks the half: 0x1F808254 lies 0x14 past
        // kSend12, which gives index 2 and send2[2].
        const uint32_t index = (address - kSend12) / 8;
        return (address & 4) ? send2[index] : send1[index];
    }
    switch (address & ~3u) {
        case kCtrl:
            return ctrl;
        case kRecv1:
            return recv1;
        case kRecv2:
            return recv2;
        case kRecv3:
            return recv3;
        case kExtra0:
            return extra[0];
        case kExtra1:
            return extra[1];
        case kIstat:
            return istat;
        default:
            return 0;  // the FIFO ports hold no word
    }
}

void Sio2::writeRegister(uint32_t address, uint32_t value) {
    if (address >= kSend3 && address < kSend12) {
        const uint32_t index = (address - kSend3) / 4;
        send3[index] = value;
        // outputFifo is left alone here, so answers not yet read survive the start of a new
        // sequence.
        if (index == 0) {  // a new command sequence
            transferIndex = 0;
            expectedLength = 0;
            dmaBlock = 0;
            inTransfer = false;
            skipTransfer = false;
            inputFifo.clear();
            recv1 = 0;
        }
        return;
    }
    if (address >= kSend12 && address < kCommandFifo) {
        const uint32_t index = (address - kSend12) / 8;
        ((address & 4) ? send2 : send1)[index] = value;
        return;
    }
    switch (address & ~3u) {
        case kCtrl:
            ctrl = value;
            if (value & kCtrlResetQueues) {
                inputFifo.clear();
                outputFifo.clear();
            }
            if (value & kCtrlStart) {
                // Tested before the bit is set below: a start while an earlier completion is still
                // unacknowledged requests no second interrupt.
                if (istat == 0) interruptDue = true;
                istat |= kIstatTransferDone;
            }
            return;
        case kRecv1:
            recv1 = value;
            return;
        case kRecv2:
            recv2 = value;
            return;
        case kRecv3:
            recv3 = value;
            return;
        case kExtra0:
            extra[0] = value;
            return;
        case kExtra1:
            extra[1] = value;
            return;
        case kIstat:
            // Bits written as 1 are acknowledged and cleared; the others stay.
            istat &= ~value;
            return;
        default:
            return;  // the FIFO ports are reached byte by byte
    }
}

void Sio2::pushCommandByte(uint8_t value) {
    if (!inTransfer) {
        if (transferIndex >= kDescriptorCount) return;
        const Descriptor descriptor{send3[transferIndex]};
        port = descriptor.port();
        expectedLength = descriptor.length();
        inTransfer = true;
        // A zero-length descriptor ends the sequence: nothing more is taken until send3[0] is written.
        skipTransfer = expectedLength == 0;
        // A card command can leave trailing bytes unread, and without this the next command would
        // take one of them as its device byte.
        inputFifo.clear();
    }
    if (skipTransfer) return;
    inputFifo.push_back(value);
    // With DMA the block size, not the descriptor length, completes a command, so the handlers
    // also see whatever fills the rest of the block.
    if (inputFifo.size() < (dmaBlock == 0 ? expectedLength : dmaBlock)) return;

    ++transferIndex;
    inTransfer = false;
    dispatchCommand();
    // Keeps answers aligned to whole blocks: with 36-byte blocks, a 4-byte card answer gets 32
    // zeros.
    if (dmaBlock != 0)
        while (outputFifo.size() % dmaBlock != 0) answer(0x00);
}

uint8_t Sio2::popAnswerByte() {
    if (outputFifo.empty()) return kNoAnswer;
    const uint8_t byte = outputFifo.front();
    outputFifo.pop_front();
    return byte;
}

uint8_t Sio2::takeInput() {
    if (inputFifo.empty()) return 0;
    const uint8_t byte = inputFifo.front();
    inputFifo.pop_front();
    return byte;
}

void Sio2::dispatchCommand() {
    const uint8_t device = takeInput();
    if (device == kDeviceCard) {
        answerCard(cards[port]);
        return;
    }
    if (device == kDevicePad) {
        // From a cleared recv1, successive pad commands on port 0 leave 0x1100, 0x1200, 0x1300,
        // then 0x1200 again.
        if (recv1 & kRecv1PadToggleLow)
            recv1 = (recv1 & ~kRecv1PadToggleLow) | kRecv1PadToggleHigh;
        else
            recv1 |= kRecv1PadToggleLow;
        recv1 |= kRecv1PadDone;
        answer(kNoAnswer);
        if (port == 0) {
            answerPad();
            // answerPad reads the queue by index without popping, so the bytes are dropped here.
            inputFifo.clear();
        } else {
            recv1 |= kRecv1PadPort1;
            for (; !inputFifo.empty(); inputFifo.pop_front()) answer(kNoAnswer);
        }
        return;
    }
    // An unknown device gets one 0xFF per command byte, the first for the device byte already
    // taken.
    recv1 = kRecv1NoDevice;
    answer(kNoAnswer);
    for (; !inputFifo.empty(); inputFifo.pop_front()) answer(kNoAnswer);
}

void Sio2::reset() {
    send3.fill(0);
    send1.fill(0);
    send2.fill(0);
    ctrl = kCtrlInitial;
    recv1 = 0;
    recv2 = kRecv2Initial;
    recv3 = 0;
    extra[0] = extra[1] = 0;
    istat = 0;
    interruptDue = false;
    inputFifo.clear();
    outputFifo.clear();
    transferIndex = 0;
    expectedLength = 0;
    dmaBlock = 0;
    port = 0;
    inTransfer = false;
    skipTransfer = false;
    pad = {};
}

}  // namespace orun::iop::detail

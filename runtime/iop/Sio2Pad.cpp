// The pad on SIO2 port 0: a digital or analog pad whose buttons are never pressed and whose sticks stay
// centred, with the configuration commands a pad driver sends to switch modes.

#include <vector>

#include "runtime/iop/Sio2.h"

namespace orun::iop::detail {

namespace {

// Answers pad commands from the mode flags in Sio2PadState, with every button released and the
// sticks centred. dispatchCommand has already answered the device byte; answerPad reads the rest
// by index, builds the id, the ready byte and the data, and queues one byte per command byte.
// Entering configuration mode with kConfigure unlocks the commands that query or change the modes.
constexpr uint8_t kIdDigital = 0x41;
constexpr uint8_t kIdAnalog = 0x73;
constexpr uint8_t kIdPressure = 0x79;
constexpr uint8_t kIdConfig = 0xF3;
constexpr uint8_t kReady = 0x5A;
constexpr uint8_t kStickCentre = 0x7F;
constexpr unsigned kStickBytes = 4;
constexpr unsigned kPressureBytes = 12;

enum PadCommand : uint8_t {
    kQueryButtonMask = 0x40,
    kQueryAnalog = 0x41,
    kPoll = 0x42,
    kConfigure = 0x43,
    kSetMode = 0x44,
    kQueryModel = 0x45,
    kQueryAct = 0x46,
    kQueryComb = 0x47,
    kQueryMode = 0x4C,
    kSetMotorMap = 0x4D,
    kSetPressure = 0x4F,
};

using Bytes = std::vector<uint8_t>;

}  // namespace

void Sio2::answerPad() {
    // The bytes after 0x01 are read by index; the command is inputFifo[0], its argument inputFifo[2].
    const auto byteAt = [this](size_t index) -> uint8_t { return index < inputFifo.size() ? inputFifo[index] : 0; };
    const uint8_t command = byteAt(0);
    const uint8_t arg = inputFifo.size() >= 3 ? inputFifo[2] : 0;

    // Chosen before the command runs, so a mode switch shows only in the next answer: a digital
    // pad told to enter configuration still answers 0x41 here, then 0xF3.
    uint8_t id = kIdConfig;
    if (!pad.configMode) id = !pad.analogMode ? kIdDigital : pad.pressureMode ? kIdPressure : kIdAnalog;

    Bytes poll = {0xFF, 0xFF};  // no button pressed
    if (pad.analogMode || pad.configMode) poll.insert(poll.end(), kStickBytes, kStickCentre);
    // A pressure-mode poll holds 2 + 4 + 12 = 18 data bytes, an analog one 6 and a digital one 2.
    if (pad.pressureMode && !pad.configMode) poll.insert(poll.end(), kPressureBytes, 0x00);

    const Bytes zeros(6, 0x00);
    Bytes data;
    if (command == kPoll) {
        data = poll;
    } else if (command == kConfigure) {
        // Picked before configMode changes, so the reply matches the id above. An argument other
        // than 1 leaves configuration mode.
        data = pad.configMode ? zeros : poll;
        pad.configMode = arg == 1;
    } else if (!pad.configMode) {
        // Outside configuration mode the other commands change nothing and read as a poll.
        data = poll;
    } else {
        switch (command) {
            case kQueryButtonMask:
                data = {0x00, 0x00, 0x02, 0x00, 0x00, 0x5A};
                break;
            case kQueryAnalog:
                data = pad.analogMode ? Bytes{0xFF, 0xFF, 0x03, 0x00, 0x00, 0x5A} : zeros;
                break;
            case kSetMode:
                data = zeros;
                pad.analogMode = arg == 1;
                // Together with kSetPressure, which copies analogMode, this keeps pressure mode
                // from outliving analog mode.
                if (arg != 1) pad.pressureMode = false;
                break;
            case kQueryModel:
                data = {0x03, 0x02, static_cast<uint8_t>(pad.analogMode ? 1 : 0), 0x02, 0x01, 0x00};
                break;
            case kQueryAct:
                data = arg != 0 ? Bytes{0x00, 0x00, 0x01, 0x01, 0x01, 0x14} : Bytes{0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
                break;
            case kQueryComb:
                data = {0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
                break;
            case kQueryMode:
                data = arg != 0 ? Bytes{0x00, 0x00, 0x00, 0x07, 0x00, 0x00} : Bytes{0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
                break;
            case kSetMotorMap:
                // The old map must be copied first, because the answer reports it while the loop
                // stores the new one; bytes missing from the command become 0.
                data.assign(pad.motorMap.begin(), pad.motorMap.end());
                for (size_t i = 0; i < pad.motorMap.size(); ++i) pad.motorMap[i] = byteAt(2 + i);
                break;
            case kSetPressure:
                data = {0x00, 0x00, 0x00, 0x00, 0x00, 0x5A};
                pad.pressureMode = pad.analogMode;
                break;
            default:
                data = zeros;
                break;
        }
    }

    // One answer byte per command byte after 0x01: id, 0x5A, the data, then zeros.
    Bytes sequence = {id, kReady};
    sequence.insert(sequence.end(), data.begin(), data.end());
    // The command length decides the answer length, cutting longer data. A digital poll of 01 42
    // 00 00 00 queues 41 5A FF FF here, after the 0xFF from dispatchCommand.
    for (size_t i = 0; i < inputFifo.size(); ++i) answer(i < sequence.size() ? sequence[i] : 0x00);
}

}  // namespace orun::iop::detail

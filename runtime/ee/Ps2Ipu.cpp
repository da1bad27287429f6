// The IPU's registers, its input bit stream and command execution with suspension, and the commands other than
// macroblock decoding.
#include "runtime/ee/Ps2Ipu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "runtime/ee/IpuTables.h"

namespace {

// Runs IPU commands against a queue of compressed input bytes and a queue of decoded output. A
// command write starts execute(), which snapshots the read position and decoding state before
// calling runCommand(). When the bits run out, the reader throws NeedInput, the snapshot is put
// back, and the command stays pending until writeInput() or startInputDma() runs it again from its
// first bit. Register reads report from the same position, queues and flags, and popOutput() hands
// over only bytes already made visible.
constexpr uint32_t kIpuCmd = 0x1000'2000, kIpuCmdBusy = 0x1000'2004, kIpuCtrl = 0x1000'2010;
constexpr uint32_t kIpuBp = 0x1000'2020, kIpuTop = 0x1000'2030, kIpuTopBusy = 0x1000'2034;

constexpr size_t kBusyOutputBytes = 128;  // more queued output than this keeps the busy bit set
constexpr uint8_t kDefaultMatrixEntry = 16;

enum Command : unsigned {
    kBitStreamClear = 0,
    kIntraDecode = 1,
    kBlockDecode = 2,
    kVariableLengthDecode = 3,
    kFixedLengthDecode = 4,
    kSetQuantiserMatrix = 5,
    kSetColourTable = 6,
    kColourConversion = 7,
    kSetThresholds = 9,
};

// Command operand fields.
constexpr unsigned skipField(uint32_t command) {
    return command & 0x3F;
}
constexpr bool bit(uint32_t word, unsigned n) {
    return (word >> n) & 1;
}

}  // namespace

void Ps2Ipu::reset() {
    command = data = control = 0;
    busy = pending = errorFlag = startCodeFlag = false;
    input.clear();
    output.clear();
    bitPosition = 0;
    visibleOutput = outputPacing = 0;
    intraMatrix.fill(kDefaultMatrixEntry);
    nonIntraMatrix.fill(kDefaultMatrixEntry);
    vqClut.fill(0);
    threshold0 = threshold1 = 0;
    dcPredictor.fill(0);
    quantiserScale = 0;
}

void Ps2Ipu::releaseBuffers() {
    reset();
    input.shrink_to_fit();
    output.shrink_to_fit();
    m_inputSource = nullptr;
}

// ---- Registers ----

uint32_t Ps2Ipu::readRegister(uint32_t address) {
    const uint32_t busyWord = busy || output.size() > kBusyOutputBytes ? kBusyBit : 0;
    // Quadwords already read past are not counted: at bit 300 with 80 bytes queued, 300 / 128 = 2
    // are passed and 48 bytes, or 3 quadwords, remain. The limit to input.size() keeps the
    // subtraction below from wrapping.
    const uint64_t passed = std::min<uint64_t>(uint64_t{bitPosition / 128} * 16, input.size());
    const auto inputQwords = static_cast<uint32_t>(std::min<uint64_t>(8, (input.size() - passed) / 16));
    switch (address) {
        case kIpuCmd:
            return data;
        case kIpuCmdBusy:
        case kIpuTopBusy:
            return busyWord;
        case kIpuCtrl: {
            const auto outputQwords = static_cast<uint32_t>(std::min<uint64_t>(8, readableOutput() / 16));
            return inputQwords | outputQwords << 4 | (errorFlag ? 1u << 14 : 0) | (startCodeFlag ? 1u << 15 : 0) |
                   control | busyWord;
        }
        case kIpuBp:
            return (bitPosition & 0x7F) | inputQwords << 8;
        case kIpuTop:
            // Peeking leaves the position alone, but it may refill the input and can throw. The
            // exception must not leave a register read, because only execute() knows how to
            // suspend on it.
            try {
                return peekBits(32);
            } catch (const NeedInput&) {
                return 0;
            }
        default:
            return 0;
    }
}

void Ps2Ipu::writeCommand(uint32_t value) {
    command = value;
    busy = pending = true;
    execute();
}

void Ps2Ipu::writeControl(uint32_t value) {
    // The reset also drops a suspended command and both queues; only the two quantiser matrices
    // are carried across it.
    if (value & kControlReset) {
        const auto intra = intraMatrix;
        const auto nonIntra = nonIntraMatrix;
        reset();
        intraMatrix = intra;
        nonIntraMatrix = nonIntra;
    }
    control = value & kControlBits;
}

void Ps2Ipu::writeInput(const uint8_t* quadword) {
    input.insert(input.end(), quadword, quadword + 16);
    if (pending) execute();
}

void Ps2Ipu::startInputDma() {
    refillInput();
    if (pending) execute();
}

uint32_t Ps2Ipu::popOutput(uint8_t* destination) {
    // Taking the minimum with the readable count keeps visibleOutput from going below zero. With
    // fewer than 16 bytes readable, the rest of the destination is left unwritten.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(16, readableOutput()));
    std::copy_n(output.begin(), n, destination);
    output.erase(output.begin(), output.begin() + n);
    visibleOutput -= n;
    return n;
}

// ---- Commands ----

void Ps2Ipu::execute() {
    // This position stays valid for a later rerun because execute() drops consumed input only
    // after a command has completed.
    const uint32_t startPosition = bitPosition;
    const auto predictors = dcPredictor;
    const int32_t scale = quantiserScale;
    const size_t outputSize = output.size();
    try {
        runCommand();
    } catch (const NeedInput&) {
        // Suspended: everything the command did is undone, so running it again produces the same output once.
        bitPosition = startPosition;
        dcPredictor = predictors;
        quantiserScale = scale;
        output.resize(outputSize);
        visibleOutput = std::min<uint64_t>(visibleOutput, outputSize);
        return;
    }
    busy = pending = false;
    dropConsumedInput();
    refillInput();
}

void Ps2Ipu::runCommand() {
    const unsigned code = command >> 28;
    switch (code) {
        // The start position may point into a quadword that has not arrived: with position 40 and
        // an empty queue, an 8-bit read needs 48 bits of new input.
        case kBitStreamClear:
            input.clear();
            errorFlag = startCodeFlag = false;
            bitPosition = command & 0x7F;
            break;
        case kIntraDecode:
            intraDecode();
            break;
        case kBlockDecode:
            blockDecode();
            break;
        case kVariableLengthDecode:
            variableLengthDecode();
            break;
        // The result is only peeked, so the position ends just after the skipped bits. Command
        // 0x40000008 skips 8 bits and returns the 32 after them, which the next command can read
        // again.
        case kFixedLengthDecode:
            skipBits(skipField(command));
            data = peekBits(32);
            break;
        case kSetQuantiserMatrix: {
            skipBits(skipField(command));
            uint8_t bytes[64];
            // All 64 bytes go to a local buffer first, so running out of input leaves the matrix
            // as it was. They arrive in zigzag order and are stored by matrix position.
            readBytes(bytes, sizeof bytes);
            auto& matrix = bit(command, 27) ? nonIntraMatrix : intraMatrix;
            const auto& zigzag = IpuTables::get().zigzag;
            for (size_t i = 0; i < 64; ++i) matrix[zigzag[i]] = bytes[i];
            break;
        }
        case kSetColourTable: {
            skipBits(skipField(command));
            uint8_t bytes[32];
            readBytes(bytes, sizeof bytes);
            // Entries are little-endian: bytes 0x34, 0x12 become 0x1234.
            for (size_t i = 0; i < vqClut.size(); ++i)
                vqClut[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            break;
        }
        case kColourConversion:
            colourConversionCommand();
            break;
        case kSetThresholds:
            threshold0 = command & 0x1FF;
            threshold1 = (command >> 16) & 0x1FF;
            break;
        // Returning normally lets execute() clear the busy bit, so a guest polling it sees the
        // command end, with the error flag set.
        default:
            reportUnemulated(code);
            errorFlag = true;
            break;
    }
}

void Ps2Ipu::reportUnemulated(unsigned code) {
    if (m_reportedCommands & (1u << code)) return;
    m_reportedCommands |= static_cast<uint16_t>(1u << code);
    fmt::print(stderr, "[IPU] command 0x{:x} is not emulated; completing it with ECD set\n", code);
}

int32_t Ps2Ipu::quantiserScaleFromCode(uint32_t code) const {
    code &= 0x1F;
    // The linear scale is twice the code, so code 10 gives 20 and code 31 gives 62.
    constexpr unsigned kNonLinearQuantiser = 22;
    return bit(control, kNonLinearQuantiser) ? IpuTables::get().nonLinearQuantiserScale[code]
                                             : static_cast<int32_t>(2 * code);
}

// Variable-length decode: one code of the table the command names; data holds the bits it took and its value.
void Ps2Ipu::variableLengthDecode() {
    skipBits(skipField(command));
    const IpuTables& tables = IpuTables::get();
    // Taken after the skip, so the reported length excludes the skipped bits and a failed decode
    // rewinds only to here.
    const uint32_t start = bitPosition;
    constexpr unsigned kMpeg1 = 23;
    bool valid = false;
    uint32_t value = 0;
    switch ((command >> 26) & 3) {
        case 0: {  // macroblock address increment
            const IpuVlcEntry e = tables.addressIncrement[peekBits(IpuTables::kAddressIncrementBits)];
            // A zero length marks a bit pattern that is no code. Stuffing counts as a code only
            // while control bit 23 is set.
            valid = e.length != 0 && (e.value != kIpuMacroblockStuffing || bit(control, kMpeg1));
            if (valid) {
                skipBits(e.length);
                value = e.value;
            }
            break;
        }
        case 1: {  // macroblock type of the control register's picture type
            uint32_t pictureType = (control >> 24) & 7;
            if (pictureType > 4) pictureType = 0;
            const IpuVlcEntry e = tables.macroblockType[pictureType][peekBits(IpuTables::kMacroblockTypeBits)];
            valid = e.length != 0;
            if (valid) {
                skipBits(e.length);
                value = e.value;
            }
            break;
        }
        case 2: {  // motion code
            if (getBits(1) == 1) {
                valid = true;
                break;
            }
            const IpuVlcEntry e = tables.motionCode[peekBits(IpuTables::kMotionCodeBits)];
            valid = e.length != 0;
            if (valid) {
                skipBits(e.length);
                // The bit after the code is the sign. A value of 3 with the sign set becomes
                // 0xFFFD, a 16-bit negative.
                value = getBits(1) ? static_cast<uint32_t>(-int32_t{e.value}) & 0xFFFF : e.value;
            }
            break;
        }
        default:  // dual-prime vector
            valid = true;
            // Bit 0 means 0, bits 10 mean 1 and bits 11 mean -1, so the last gives data
            // 0x0002FFFF.
            if (getBits(1) == 1) value = getBits(1) ? 0xFFFF : 1;
            break;
    }
    if (valid) {
        data = (bitPosition - start) << 16 | value;
        errorFlag = false;
    } else {
        bitPosition = start;
        data = 0;
        errorFlag = true;
    }
}

#pragma once
// The EE's image processing unit, the MPEG video decoder games use for full-motion video. The guest writes
// commands and compressed data, the unit decodes macroblocks into its output queue and the guest reads pixels
// back through the output FIFO or the from-IPU DMA channel; PS2Memory routes the register window, both FIFOs and
// both DMA channels here. A command that needs more input than the unit holds is suspended whole: its output is
// cut back and it runs again from the start when more input arrives.
//
// Game thread only; the unit has no lock.

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

struct IpuCoefficients;

class Ps2Ipu {
public:
    // Asks the to-IPU DMA channel for up to `qwords` quadwords into `destination`; returns how many it delivered.
    using InputSource = std::function<uint32_t(uint8_t* destination, uint32_t qwords)>;

    // Thrown by the bit-stream reader when a command needs more bits than the input holds, even after asking the
    // input source. execute() catches it and suspends the command.
    struct NeedInput {};

    static constexpr uint32_t kBusyBit = 1u << 31;
    static constexpr uint32_t kControlBits = 0x07F3'0000;
    static constexpr uint32_t kControlReset = 1u << 30;

    Ps2Ipu() { reset(); }

    // Power-on state: empty queues, both quantiser matrices 16 in every entry.
    void reset();
    void setInputSource(InputSource source) { m_inputSource = std::move(source); }
    void releaseBuffers();

    // The register window 0x10002000-0x1000203F, by guest address.
    uint32_t readRegister(uint32_t address);
    void writeCommand(uint32_t value);         // IPU_CMD
    void writeControl(uint32_t value);         // IPU_CTRL
    void writeInput(const uint8_t* quadword);  // 16 bytes into the input FIFO
    // The to-IPU channel was started: take what it has, and resume a command that waits for input.
    void startInputDma();

    // Output bytes the guest may take now: the smaller of the visible and the queued count.
    uint64_t readableOutput() const { return visibleOutput < output.size() ? visibleOutput : output.size(); }
    uint64_t availableOutput() const { return output.size(); }
    // Moves up to 16 readable bytes to `destination`; returns how many.
    uint32_t popOutput(uint8_t* destination);

    // Runs the current command; suspends it (busy and pending stay set) when the input runs out.
    void execute();

    // The bit-stream reader, most significant bit first. Each refills the input when fewer bits are buffered
    // than it needs and throws NeedInput when there are still too few.
    uint32_t peekBits(unsigned n) {
        if (uint64_t{bitPosition} + n > uint64_t{input.size()} * 8) ensureBits(n);
        return n == 0 ? 0 : static_cast<uint32_t>((load64At(bitPosition >> 3) << (bitPosition & 7)) >> (64 - n));
    }
    void skipBits(unsigned n) {
        if (uint64_t{bitPosition} + n > uint64_t{input.size()} * 8) ensureBits(n);
        bitPosition += n;
    }
    uint32_t getBits(unsigned n) {
        const uint32_t bits = peekBits(n);
        bitPosition += n;
        return bits;
    }
    // Asks the input source once for enough quadwords to hold 128 unconsumed bytes.
    void refillInput();

    // One coded block of the macroblock commands, dequantised into `block` (which starts zeroed). An intra block
    // (component 0 luminance, 1 Cb, 2 Cr) reads its DC difference and moves that component's predictor; the
    // coefficients follow from `position` 0 (intra) or -1 (non-intra, whose first coefficient may take
    // position 0). False when the block is invalid: an unknown code, or a run past the last coefficient (caught
    // before that coefficient is placed).
    bool decodeIntraBlock(unsigned component, IpuCoefficients& block);
    bool decodeCoefficients(IpuCoefficients& block, int position, bool intra);

    // ---- The unit's state, as the guest sees it through the registers. ----
    uint32_t command = 0;  // bits 28-31 select the command
    uint32_t data = 0;     // the result word at IPU_CMD
    uint32_t control = 0;  // the kept IPU_CTRL bits 16-26
    bool busy = false;
    bool pending = false;  // a command waits for more input
    bool errorFlag = false;
    bool startCodeFlag = false;
    std::vector<uint8_t> input;  // the first byte is the oldest unconsumed quadword's first byte
    uint32_t bitPosition = 0;    // read position in bits from the start of input
    std::deque<uint8_t> output;
    uint64_t visibleOutput = 0;  // raised to the queued size by PS2Memory's timer step
    uint64_t outputPacing = 0;   // EE cycles accumulated towards that
    std::array<uint8_t, 64> intraMatrix{};
    std::array<uint8_t, 64> nonIntraMatrix{};
    std::array<uint16_t, 16> vqClut{};
    uint32_t threshold0 = 0;
    uint32_t threshold1 = 0;
    std::array<int32_t, 3> dcPredictor{};
    int32_t quantiserScale = 0;

private:
    void ensureBits(unsigned n);
    uint64_t load64At(size_t byte) const {
        uint64_t word = 0;
        if (byte + 8 <= input.size()) {
            std::memcpy(&word, input.data() + byte, 8);
            return __builtin_bswap64(word);
        }
        for (size_t i = 0; i < 8; ++i) word = word << 8 | (byte + i < input.size() ? input[byte + i] : 0);
        return word;
    }
    void readBytes(uint8_t* destination, size_t count);
    void dropConsumedInput();
    void reportUnemulated(unsigned code);

    // Commands (the macroblock commands are in IpuBlockDecode.cpp and IpuColourConversion.cpp).
    void runCommand();
    void variableLengthDecode();
    void blockDecode();
    void intraDecode();
    void colourConversionCommand();
    int32_t quantiserScaleFromCode(uint32_t code) const;

    InputSource m_inputSource;
    uint16_t m_reportedCommands = 0;  // bit per command code already reported as not emulated
};

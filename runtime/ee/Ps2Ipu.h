#pragma once
// The embedded IPU as PS2Memory sees it: its register window, its input and output FIFOs and the output counts
// the timer step paces. IPU commands are not decoded: register reads answer 0 and every
// command completes at once without output.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class Ps2Ipu {
public:
    // Asks the to-IPU DMA channel for up to `qwords` quadwords into `destination`; returns how many it delivered.
    using InputSource = std::function<uint32_t(uint8_t* destination, uint32_t qwords)>;

    Ps2Ipu() { reset(); }

    void reset();
    void setInputSource(InputSource source) { m_inputSource = std::move(source); }
    void releaseBuffers();

    uint32_t readRegister(uint32_t address);   // IPU_CMD, IPU_CTRL, IPU_BP, IPU_TOP
    void writeCommand(uint32_t value);         // IPU_CMD
    void writeControl(uint32_t value);         // IPU_CTRL
    void writeInput(const uint8_t* quadword);  // 16 bytes into the input FIFO

    // Output bytes the guest may take now: the smaller of the visible and the queued count.
    uint64_t readableOutput() const;
    uint64_t availableOutput() const { return output.size(); }
    // Moves up to 16 readable bytes to `destination`; returns how many.
    uint32_t popOutput(uint8_t* destination);

    std::vector<uint8_t> input;
    std::deque<uint8_t> output;
    uint64_t visibleOutput = 0;  // raised to the queued size by PS2Memory's timer step
    uint64_t outputPacing = 0;   // EE cycles accumulated towards that
    uint32_t control = 0;
    bool pending = false;  // a command waits for more input

private:
    void execute();
    InputSource m_inputSource;
};

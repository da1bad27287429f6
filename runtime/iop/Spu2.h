#pragma once
// The SPU2 as the IOP bus reaches it: two cores of 24 PS-ADPCM voices, 2 MiB of sound RAM, the register
// window at 0x1F900000, DMA on channels 4 and 7 (one per core), the auto-DMA stream of 16-bit PCM into each
// core's input area, the sound-RAM interrupt address, and the mixer that turns it all into 48 kHz 16-bit
// stereo for the emulator core's audio step.
//
// Reverb, noise and pitch modulation are not produced: PMON, NON, the effect-mix and reverb registers are
// stored and read back only. Volume sweeps are not swept: a sweep-mode volume holds its end value.
//
// The mix is integer arithmetic throughout. Sound-RAM addresses are halfword addresses, 20 bits wide.
// Everything here runs under the IOP system lock; only effectsVolumePercent is shared with other threads.
//
// Files: Spu2Registers.cpp (the window, key on and off, reset), Spu2Voice.cpp (block fetch, ADPCM, envelope,
// the voice loop), Spu2Dma.cpp (DMA, auto-DMA, the interrupt address), Spu2Mix.cpp (the mixer).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orun::iop {

// The voices' output level in percent: a process-wide cell read from ZOR7_VOLUME_EFFECTS on first use
// (0..100; anything else gives 100). The pause menu's settings store into it; the mixer reads it once per
// mix call.
std::atomic<int32_t>& effectsVolumePercent();

}  // namespace orun::iop

namespace orun::iop::detail {

enum class Spu2Phase : uint8_t { Off, Attack, Decay, Sustain, Release };

struct Spu2Voice {
    static constexpr uint32_t kSamplesPerBlock = 28;

    uint16_t volumeLeftRaw = 0, volumeRightRaw = 0;
    int32_t volumeLeft = 0, volumeRight = 0;  // effective volumes
    uint16_t pitch = 0;                       // at most 0x3FFF; 0x1000 = one source sample per output sample
    uint16_t adsr1 = 0, adsr2 = 0;
    int32_t envelope = 0;  // 0..0x7FFF
    uint32_t envelopeCounter = 0;
    Spu2Phase phase = Spu2Phase::Off;
    uint32_t startAddress = 0;  // SSA
    uint32_t loopAddress = 0;   // LSAX
    uint32_t nextAddress = 0;   // NAX
    uint32_t blockAddress = 0;  // the block being played
    bool loopSetBySoftware = false;
    bool restart = true;  // the next fetch reads nextAddress as it stands
    uint8_t blockFlags = 0;
    uint32_t pitchCounter = 0;  // 12-bit fraction
    uint32_t sampleIndex = kSamplesPerBlock;
    std::array<int16_t, kSamplesPerBlock> decoded{};
    std::array<int32_t, 2> history{};  // the ADPCM predictor's last two samples, newest first
    int32_t previousSample = 0, currentSample = 0;
};

struct Spu2Core {
    static constexpr uint32_t kVoices = 24;
    static constexpr uint32_t kRegisterHalfwords = 512;
    static constexpr uint32_t kAutoDmaSamples = 256;

    std::array<Spu2Voice, kVoices> voices{};
    std::array<uint16_t, kRegisterHalfwords> raw{};  // the last value written to each register
    uint32_t irqAddress = 0;                         // IRQA
    uint32_t transferAddress = 0;                    // TSA
    uint32_t endFlags = 0;                           // ENDX, one bit per voice
    uint16_t attributes = 0;                         // ATTR: bit 15 core enable, bit 6 interrupt enable
    uint16_t autoDmaControl = 0;                     // ADMA: bit c enables auto-DMA for core c
    uint16_t status = 0;                             // STATX: bit 7 set when a DMA or auto-DMA completes
    bool autoDmaActive = false;
    uint32_t autoDmaPosition = 0;   // IOP RAM byte address of the next auto-DMA block
    uint64_t autoDmaRemaining = 0;  // bytes; as wide as the bus computes DMA sizes
    std::array<int16_t, kAutoDmaSamples> autoDmaLeft{}, autoDmaRight{};  // the block being played
    uint32_t autoDmaHalf = 0;  // the half of the input area the next block goes to
};

// A register value as an effective volume: bit 15 clear, the value shifted left by one as signed 16 bits;
// bit 15 set (sweep mode), its end value: 0 with bit 13, else -0x7FFF with bit 12, else 0x7FFF.
int32_t spu2Volume(uint16_t value);

// Decodes one 16-byte PS-ADPCM block (eight halfwords as in sound RAM) into 28 samples, carrying the
// predictor history (newest first). Shifts above 12 act as 9, filters above 4 as 4; the prediction is
// (h1 * f0 + h2 * f1 + 32) >> 6 with arithmetic shifts.
void decodeSpu2Block(const int16_t* block, std::array<int32_t, 2>& history, int16_t* out);

class Spu2 {
public:
    static constexpr uint32_t kWindowBase = 0x1F90'0000;
    static constexpr uint32_t kWindowBytes = 0x800;
    static constexpr uint32_t kSoundRamHalfwords = 0x10'0000;  // 2 MiB
    static constexpr uint32_t kAddressMask = 0xF'FFFF;
    static constexpr uint32_t kCommonFirst = 0x760;  // the common block's first window offset
    static constexpr uint32_t kCommonHalfwords = 80;
    static constexpr uint32_t kIrqInfoOffset = 0x7C2;

    // pendingFlags bits, taken by the emulator core's audio step.
    static constexpr uint32_t kPendingInterrupt = 1u << 0;  // line 9
    static constexpr uint32_t kPendingCore0Dma = 1u << 1;   // line 36
    static constexpr uint32_t kPendingCore1Dma = 1u << 2;   // line 40

    // The IOP RAM DMA reads from and writes to; not owned.
    Spu2(uint8_t* iopRam, size_t iopRamSize);

    // Window accesses (address inside 0x1F900000-0x1F9007FF, bit 0 ignored).
    uint16_t read16(uint32_t address);
    void write16(uint32_t address, uint16_t value);

    // A DMA started on the core's channel, at the core's TSA; true when it is complete. With the core's
    // ADMA bit set, a transfer to sound RAM starts the auto-DMA stream instead and answers false.
    bool dmaTransfer(uint32_t core, uint32_t iopAddress, uint64_t byteCount, bool toSoundRam);
    // The core's channel start bit was cleared.
    void stopAutoDma(uint32_t core);

    // Appends count stereo frames (left, right) to out.
    void mix(uint32_t count, std::vector<int16_t>& out);

    void reset();

    uint8_t* iopRam;
    size_t iopRamSize;
    std::vector<int16_t> soundRam;
    Spu2Core cores[2];
    std::array<uint16_t, kCommonHalfwords> common{};  // the raw registers 0x760-0x7FF
    uint16_t irqInfo = 0;        // bit 2 core 0 interrupt address hit, bit 3 core 1; read-and-clear at 0x7C2
    uint32_t sampleCounter = 0;  // 0..255, position in the current 256-sample block
    uint32_t pendingFlags = 0;   // kPending* bits

private:
    // The interrupt-address check after a sound-RAM access of count halfwords at address, against both
    // cores' IRQA.
    void checkInterruptAddress(uint32_t address, uint64_t count);
    // Reads the block of a voice that has used up its samples; false when the voice stopped instead.
    bool fetchBlock(uint32_t core, uint32_t voice);
    // The next 256-sample auto-DMA block of a core (at sampleCounter 0).
    void autoDmaBlock(uint32_t core);

    void writeCore(uint32_t core, uint32_t reg, uint16_t value);
    uint16_t readCore(uint32_t core, uint32_t reg);
    void keyOn(uint32_t core, uint32_t voice);
    void keyOff(uint32_t core, uint32_t voice);
    // The voice sums of one core over count samples, added into sumLeft and sumRight.
    void mixVoices(uint32_t core, uint32_t count, int32_t* sumLeft, int32_t* sumRight);
};

}  // namespace orun::iop::detail

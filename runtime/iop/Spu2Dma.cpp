// SPU2 transfers: block DMA between IOP RAM and sound RAM at a core's TSA, the auto-DMA stream that feeds
// each core's input area 256 samples at a time, and the interrupt-address check every sound-RAM access makes.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/EnvOptions.h"
#include "common/FsUtil.h"
#include "runtime/iop/Spu2.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kIopAddressMask = 0x1F'FFFF;
constexpr uint16_t kAttrIrqEnable = 1u << 6;
constexpr uint16_t kStatusTransferDone = 1u << 7;
constexpr uint32_t kAutoDmaBlockBytes = 1024;  // 256 left samples, then 256 right
constexpr uint32_t kAutoDmaHalfBytes = 512;
constexpr uint32_t kInputAreaBlock = 256;    // halfwords per half of a core's input area
constexpr uint32_t kInputAreaRight = 0x200;  // the right channel's offset inside the area

// ZOR7_TAP_ADMA: core 0's left auto-DMA blocks as raw 16-bit samples, created on first use. Every block is
// flushed as it is written, so a run that ends without destructors keeps them all.
std::FILE* autoDmaTap() {
    static const FsUtil::ManagedFile file = [] {
        const char* path = readEnvPath("ZOR7_TAP_ADMA");
        return path ? FsUtil::OpenManagedFile(path, "wb") : FsUtil::ManagedFile{};
    }();
    return file.get();
}

}  // namespace

void Spu2::checkInterruptAddress(uint32_t address, uint64_t count) {
    for (uint32_t c = 0; c < 2; ++c) {
        const auto bit = static_cast<uint16_t>(1u << (2 + c));
        if ((cores[c].attributes & kAttrIrqEnable) == 0 || (irqInfo & bit)) continue;
        if (((cores[c].irqAddress - address) & kAddressMask) < count) {
            irqInfo |= bit;
            pendingFlags |= kPendingInterrupt;
        }
    }
}

bool Spu2::dmaTransfer(uint32_t c, uint32_t iopAddress, uint64_t byteCount, bool toSoundRam) {
    Spu2Core& core = cores[c & 1];
    if (toSoundRam && (core.autoDmaControl & (1u << (c & 1)))) {
        core.autoDmaActive = true;
        core.autoDmaPosition = iopAddress & kIopAddressMask;
        core.autoDmaRemaining = byteCount;
        return false;
    }
    const uint64_t address = iopAddress & kIopAddressMask;
    const uint64_t available = address < iopRamSize ? iopRamSize - address : 0;
    const uint64_t halfwords = std::min(byteCount, available) / 2;
    uint8_t* ram = iopRam + address;
    for (uint64_t i = 0; i < halfwords; ++i) {
        int16_t& cell = soundRam[(core.transferAddress + i) & kAddressMask];
        if (toSoundRam)
            std::memcpy(&cell, ram + 2 * i, 2);
        else
            std::memcpy(ram + 2 * i, &cell, 2);
    }
    checkInterruptAddress(core.transferAddress, halfwords);
    core.transferAddress = static_cast<uint32_t>((core.transferAddress + halfwords) & kAddressMask);
    core.status |= kStatusTransferDone;
    return true;
}

void Spu2::stopAutoDma(uint32_t c) {
    cores[c & 1].autoDmaActive = false;
}

void Spu2::autoDmaBlock(uint32_t c) {
    Spu2Core& core = cores[c];
    core.autoDmaLeft.fill(0);
    core.autoDmaRight.fill(0);
    if ((core.autoDmaControl & (1u << c)) == 0 || !core.autoDmaActive) return;

    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(core.autoDmaRemaining, kAutoDmaBlockBytes));
    const auto copyIn = [this](int16_t* destination, uint64_t from, uint32_t bytes) {
        if (from + bytes <= iopRamSize) std::memcpy(destination, iopRam + from, bytes);
    };
    copyIn(core.autoDmaLeft.data(), core.autoDmaPosition, std::min(chunk, kAutoDmaHalfBytes));
    copyIn(core.autoDmaRight.data(), uint64_t{core.autoDmaPosition} + kAutoDmaHalfBytes,
           chunk > kAutoDmaHalfBytes ? std::min(chunk - kAutoDmaHalfBytes, kAutoDmaHalfBytes) : 0);

    if (c == 0) {
        if (std::FILE* tap = autoDmaTap()) {
            std::fwrite(core.autoDmaLeft.data(), sizeof(int16_t), core.autoDmaLeft.size(), tap);
            std::fflush(tap);
        }
    }

    const uint32_t destination = (core.autoDmaHalf + 4 * c + 32) * kInputAreaBlock;
    std::copy(core.autoDmaLeft.begin(), core.autoDmaLeft.end(), soundRam.begin() + destination);
    checkInterruptAddress(destination, kInputAreaBlock);
    std::copy(core.autoDmaRight.begin(), core.autoDmaRight.end(), soundRam.begin() + destination + kInputAreaRight);
    checkInterruptAddress(destination + kInputAreaRight, kInputAreaBlock);

    core.autoDmaPosition += chunk;
    core.autoDmaHalf ^= 1;
    core.autoDmaRemaining -= chunk;
    if (core.autoDmaRemaining == 0) {
        core.status |= kStatusTransferDone;
        core.autoDmaActive = false;
        pendingFlags |= c == 0 ? kPendingCore0Dma : kPendingCore1Dma;
    }
}

}  // namespace orun::iop::detail

// libdma: sends, receives and syncs on the EE DMA channels, and the controller's environment. Everything goes
// through PS2Memory's hardware registers, exactly as guest code writing them would: a CHCR write with STR set
// starts the transfer (the chain walk included) inside PS2Memory; the services then drain the DMA queues and hand
// the channels that finished to the guest's DMAC handlers.

#include "runtime/stubs/libdma.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

// Carries out the guest's DMA library calls by turning the first argument into a channel base,
// programming that channel's registers through PS2Memory and draining the DMA queues before the
// call returns. Each send or receive that gets through also leaves a busy mark for its channel in
// the shared state, which the next sceDmaSync on that channel uses up. The controller environment
// is kept apart under a mutex of its own, so reading or replacing it does not hold up sends and
// syncs. Finished channels go to the scheduler after the state lock is released. The one state
// object is built on first use.
LibdmaState& libdmaState() {
    static LibdmaState state;
    return state;
}

namespace {

// Channel bases by index: VIF0, VIF1, GIF, from IPU, to IPU, SIF0, SIF1, SIF2, from and to scratchpad.
constexpr std::array<uint32_t, 10> kChannelBases = {0x1000'8000, 0x1000'9000, 0x1000'A000, 0x1000'B000, 0x1000'B400,
                                                    0x1000'C000, 0x1000'C400, 0x1000'C800, 0x1000'D000, 0x1000'D400};
constexpr uint32_t kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30;
constexpr uint32_t kDCtrl = 0x1000'E000, kDPcr = 0x1000'E020, kDSqwc = 0x1000'E030, kDRbsk = 0x1000'E040,
                   kDRbor = 0x1000'E050, kDStadr = 0x1000'E060;

// CHCR bits: STR is bit 8, DIR is bit 0, and MOD is the two-bit field at bits 2 and 3, where the
// value 1 means chain mode, hence 0x4.
constexpr uint32_t kChcrStr = 0x100, kChcrFromMemory = 0x1, kChcrModChain = 0x4;
// QWC is a 16-bit register field, so a larger count has to be cut down to this before it is
// written.
constexpr uint32_t kMaxQwc = 0xFFFF;
constexpr int kDmacRow = 1;

bool isDmaChannelBase(uint32_t value) {
    return std::find(kChannelBases.begin(), kChannelBases.end(), value) != kChannelBases.end();
}

// The base must come from resolveDmaChannel. For any other value the search runs off the end and
// the result is 10, which is no channel.
int channelIndex(uint32_t base) {
    return static_cast<int>(std::find(kChannelBases.begin(), kChannelBases.end(), base) - kChannelBases.begin());
}

// Tries the designator as a base, then as an index below 10, then as a register address inside a
// channel's block, and last as a guest pointer. The result is 0 when nothing fits, and the send,
// receive and sync services treat that as failure.
uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t designator) {
    if (isDmaChannelBase(designator)) return designator;
    if (designator < kChannelBases.size()) return kChannelBases[designator];
    // Clearing the low byte takes a register address back to its block: 0x1000A010 gives
    // 0x1000A000, the GIF channel.
    if (isDmaChannelBase(designator & ~0xFFu)) return designator & ~0xFFu;
    // A pointer to the SDK's channel record, whose first or second word is the channel's base.
    for (uint32_t offset : {0u, 4u}) {
        // A small or stray designator can point outside guest memory, so the pointer is tested
        // before the word is loaded.
        const uint8_t* word = guestRangePointer(rdram, designator + offset, 4);
        if (word != nullptr && isDmaChannelBase(loadWord(word))) return loadWord(word);
    }
    return 0;
}

// Gives the address form written to MADR and TADR. 0x80000100 becomes 0x70000100 in the
// scratchpad, while 0x20100000 loses its segment bits and becomes 0x00100000.
uint32_t toDmaAddress(uint32_t address) {
    const uint32_t low = address & 0x7FFF'FFFF;
    if ((address & 0x8000'0000) != 0) {
        if (low <= 0x3FFF) return 0x7000'0000 + (address & 0x3FFF);  // a scratchpad offset with the SPR bit
        if (low >= 0x7000'0000 && low <= 0x7000'3FFF) return low;
    }
    return address & 0x1FFF'FFFF;
}

// A normal transfer's QWC: a size below 0x10000 is quadwords, a larger one bytes.
uint32_t normalQwc(uint32_t size) {
    if (size < 0x1'0000) return size;
    // The sum is made in 64 bits so that a size near 4 GB cannot wrap to a tiny count. 0x10000
    // bytes give 0x1000 quadwords, and a partial quadword rounds up.
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxQwc, (uint64_t{size} + 15) / 16));
}

// Without a scheduler there is nobody to run the guest's handlers, and the finished channels are
// dropped.
void dispatchFinished(SdkRuntime& sdk, const std::vector<uint32_t>& channels) {
    EeScheduler* scheduler = sdk.scheduler();
    if (scheduler == nullptr) return;
    for (uint32_t channel : channels) scheduler->dispatchInterruptCause(kDmacRow, static_cast<int32_t>(channel));
}

void logSend(uint8_t* rdram, uint32_t base, uint32_t madr, uint32_t qwc, uint32_t tadr, uint32_t chcr, bool chain) {
    writeRuntimeLogLine(fmt::format("[sceDmaSend] ch=0x{:x} madr=0x{:x} qwc=0x{:x} tadr=0x{:x} chcr=0x{:x}\n", base,
                                    madr, qwc, tadr, chcr));
    const int index = channelIndex(base);
    // The head tag is logged for chains on VIF1 and GIF, indices 1 and 2. The other channels get
    // just the register line.
    if (!chain || (index != 1 && index != 2)) return;
    const uint8_t* tag = guestRangePointer(rdram, tadr, 16);
    if (tag == nullptr) return;
    // The first word of a DMA tag holds QWC in bits 0-15, ID in bits 28-30 and IRQ in bit 31.
    // 0x70000005 therefore logs as tagQwc 5, id 7, irq 0.
    const uint32_t w0 = loadWord(tag), w1 = loadWord(tag + 4);
    writeRuntimeLogLine(fmt::format(
        "[sceDmaSend:head] ch=0x{:x} tagQwc=0x{:x} id=0x{:x} irq=0x{:x} addr=0x{:x} w2=0x{:x} w3=0x{:x}\n", base,
        w0 & 0xFFFF, (w0 >> 28) & 7, w0 >> 31, w1 & 0x7FFF'FFFF, loadWord(tag + 8), loadWord(tag + 12)));
}

enum class SendMode { Chain, Normal };

void sendDmaChain(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, SendMode mode) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    // A missing runtime also yields base 0, so the one test below covers both failures and sdk can
    // be dereferenced after it. Nothing has been written to the hardware by then.
    const uint32_t base = sdk != nullptr ? resolveDmaChannel(rdram, argU32(*ctx, 0)) : 0;
    if (base == 0) return setReturn(*ctx, -1);
    PS2Memory& memory = sdk->memory();
    const uint32_t target = toDmaAddress(argU32(*ctx, 1));
    const bool chain = mode == SendMode::Chain;

    // STR and DIR from memory; PCE, TTE, TIE and the rest as they were.
    uint32_t chcr = (memory.readIORegister(base + kChcr) & ~0xCu) | kChcrStr | kChcrFromMemory;
    // MOD was cleared above, so this bit alone selects chain mode. An old CHCR of 0x44 becomes
    // 0x145 for a chain and 0x141 for a normal send.
    if (chain) chcr |= kChcrModChain;
    // A chain starts with QWC and MADR at zero, so that the channel's first act is to fetch the
    // tag at TADR. A normal send puts the data address and count there instead.
    const uint32_t qwc = chain ? 0 : normalQwc(argU32(*ctx, 2));
    const uint32_t madr = chain ? 0 : target;
    memory.writeIORegister(base + kQwc, qwc);
    memory.writeIORegister(base + kMadr, madr);
    memory.writeIORegister(base + kTadr, target);
    // CHCR goes last because setting STR starts the transfer with whatever the other three
    // registers hold at that moment.
    memory.writeIORegister(base + kChcr, chcr);

    memory.processDmaQueues();
    std::vector<uint32_t> finished = memory.takePendingDmaInterrupts();
    const int index = channelIndex(base);
    // A transfer can be over, with STR clear, without PS2Memory having listed any channel. For
    // VIF0, VIF1 and GIF the channel is then added here, so that the guest's handler still runs.
    if (finished.empty() && (memory.readIORegister(base + kChcr) & kChcrStr) == 0 && index <= 2)
        finished.push_back(static_cast<uint32_t>(index));

    {
        LibdmaState& state = libdmaState();
        const std::lock_guard hold(state.mutex);
        // The mark is set to 1 and not counted up, so two sends before a sync still cost the guest
        // one busy poll.
        state.syncPending[base] = 1;
        if (state.sendLogCount < LibdmaState::kSendLogLimit) {
            ++state.sendLogCount;
            logSend(rdram, base, madr, qwc, target, chcr, chain);
        }
    }
    // The lock is released by now. A handler that sends or syncs takes the same mutex, which is
    // not recursive, so dispatching under it could deadlock.
    dispatchFinished(*sdk, finished);
    setReturn(*ctx, 0);
}

}  // namespace

// Returns the channel's register base, or 0 when the designator names no channel. It needs no
// runtime.
void sceDmaGetChan(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, static_cast<int32_t>(resolveDmaChannel(rdram, argU32(*ctx, 0))));
}

// Copies out the stored environment, which is all zero until sceDmaPutEnv accepts one or after
// sceDmaReset. The result is the guest's own pointer.
void sceDmaGetEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    LibdmaState& state = libdmaState();
    if (uint8_t* record = guestRangePointer(rdram, argU32(*ctx, 0), state.storedEnvironment.size())) {
        const std::lock_guard hold(state.environmentMutex);
        std::memcpy(record, state.storedEnvironment.data(), state.storedEnvironment.size());
    }
    setReturn(*ctx, argS32(*ctx, 0));
}

// The record is four selector bytes followed by four words. Every check comes before the first
// register write, so a rejected record changes neither the controller nor the stored copy. The
// codes -1 to -4 tell which selector was out of range, and -1 also stands for a missing runtime or
// record.
void sceDmaPutEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    PS2Memory* memory = runtimeMemory(runtime);
    LibdmaState& state = libdmaState();
    std::array<uint8_t, 20> env{};
    const uint8_t* record = guestRangePointer(rdram, argU32(*ctx, 0), env.size());
    if (memory == nullptr || record == nullptr) return setReturn(*ctx, -1);
    std::memcpy(env.data(), record, env.size());
    const uint8_t stallSource = env[0], stallDrain = env[1], mfifoDrain = env[2], releaseCycle = env[3];
    if (stallSource > 9) return setReturn(*ctx, -1);
    if (stallDrain > 9) return setReturn(*ctx, -2);
    if (mfifoDrain > 9) return setReturn(*ctx, -3);
    if (releaseCycle > 6) return setReturn(*ctx, -4);

    // D_CTRL fields: RELE bit 1, MFD bits 2-3, STS bits 4-5, STD bits 6-7, RCYC bits 8-10.
    const auto pick = [](uint8_t channel, std::initializer_list<std::pair<uint8_t, uint32_t>> table) {
        // A channel that is not in the table gives 0, which leaves the field off.
        for (const auto& [index, field] : table)
            if (channel == index) return field;
        return 0u;
    };
    // Clears bits 1 to 7, the RELE, MFD, STS and STD fields, and keeps DMAE in bit 0, so the
    // controller stays enabled or disabled as it was.
    uint32_t ctrl = memory->readIORegister(kDCtrl) & ~0xFEu;
    // Each field has its own code for a channel. Stall source 5, SIF0, has code 1 and sets 0x10;
    // stall drain 2, GIF, has code 2 and sets 0x80.
    ctrl |= pick(stallSource, {{3, 3}, {5, 1}, {8, 2}}) << 4;
    ctrl |= pick(stallDrain, {{1, 1}, {2, 2}, {6, 3}}) << 6;
    ctrl |= pick(mfifoDrain, {{1, 2}, {2, 3}}) << 2;
    if (releaseCycle != 0) ctrl = (ctrl & ~0x300u) | ((releaseCycle - 1u) & 7) << 8 | 0x2;
    memory->writeIORegister(kDCtrl, ctrl);
    memory->writeIORegister(kDPcr, loadWord(&env[4]));
    memory->writeIORegister(kDSqwc, loadWord(&env[8]));
    memory->writeIORegister(kDRbor, loadWord(&env[12]));
    memory->writeIORegister(kDRbsk, loadWord(&env[16]));

    const std::lock_guard hold(state.environmentMutex);
    state.storedEnvironment = env;
    setReturn(*ctx, 0);
}

// Returns the stall address that was in force before the call. An argument of 0xFFFFFFFF asks for
// it without changing it.
void sceDmaPutStallAddr(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    PS2Memory* memory = runtimeMemory(runtime);
    if (memory == nullptr) return setReturn(*ctx, 0);
    const uint32_t previous = memory->readIORegister(kDStadr);
    if (argU32(*ctx, 0) != 0xFFFF'FFFF) memory->writeIORegister(kDStadr, argU32(*ctx, 0));
    setReturn(*ctx, static_cast<int32_t>(previous));
}

void sceDmaRecvN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    const uint32_t base = sdk != nullptr ? resolveDmaChannel(rdram, argU32(*ctx, 0)) : 0;
    if (base == 0) return setReturn(*ctx, -1);
    PS2Memory& memory = sdk->memory();
    // STR, towards memory, normal mode.
    const uint32_t chcr = (memory.readIORegister(base + kChcr) & ~0xDu) | kChcrStr;
    // As in a send, count and address must be in place before the CHCR write starts the channel.
    memory.writeIORegister(base + kQwc, normalQwc(argU32(*ctx, 2)));
    memory.writeIORegister(base + kMadr, toDmaAddress(argU32(*ctx, 1)));
    memory.writeIORegister(base + kChcr, chcr);
    memory.processDmaQueues();
    {
        LibdmaState& state = libdmaState();
        const std::lock_guard hold(state.mutex);
        state.syncPending[base] = 1;
    }
    // Just the channels PS2Memory reports are dispatched here; a receive adds none of its own as
    // sendDmaChain does.
    dispatchFinished(*sdk, memory.takePendingDmaInterrupts());
    setReturn(*ctx, 0);
}

void sceDmaReset(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (PS2Memory* memory = runtimeMemory(runtime)) {
        // D_CTRL comes first in the list, so the controller is off while its other registers are
        // cleared, and it is enabled again last.
        for (uint32_t reg : {kDCtrl, kDPcr, kDSqwc, kDRbor, kDRbsk, kDStadr}) memory->writeIORegister(reg, 0);
        memory->writeIORegister(kDCtrl, 1);  // DMAE
    }
    LibdmaState& state = libdmaState();
    {
        const std::lock_guard hold(state.environmentMutex);
        state.storedEnvironment = {};
    }
    setReturn(*ctx, 0);
}

void sceDmaSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sendDmaChain(rdram, ctx, runtime, SendMode::Chain);
}

void sceDmaSendN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sendDmaChain(rdram, ctx, runtime, SendMode::Normal);
}

// After each send or receive the first poll reports the channel busy once; later polls, and any mode-0 sync,
// report what the channel is doing.
void sceDmaSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    const uint32_t base = sdk != nullptr ? resolveDmaChannel(rdram, argU32(*ctx, 0)) : 0;
    if (base == 0) return setReturn(*ctx, -1);
    const bool poll = argU32(*ctx, 1) != 0;
    {
        LibdmaState& state = libdmaState();
        const std::lock_guard hold(state.mutex);
        const auto pending = state.syncPending.find(base);
        if (pending != state.syncPending.end() && pending->second != 0) {
            // The mark is 1 after a send. The first poll takes it to 0, erases it and returns 1,
            // and the next poll reads STR. A mode-0 sync erases it at once and returns 0.
            if (!poll || --pending->second == 0) state.syncPending.erase(pending);
            return setReturn(*ctx, poll ? 1 : 0);
        }
    }
    const bool busy = (sdk->memory().readIORegister(base + kChcr) & kChcrStr) != 0;
    setReturn(*ctx, poll && busy ? 1 : 0);
}

}  // namespace ps2_stubs

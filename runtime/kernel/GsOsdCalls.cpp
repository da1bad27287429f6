// GS and OSD kernel calls: display mode and interrupt mask in the GS privileged slots, and the console's system
// configuration words, which the host keeps and fills on first use with defaults from its time zone.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

// Answers the guest's display-mode and interrupt-mask calls from the GS privileged slots, and its
// system-configuration calls from two words kept in one mutex-guarded state. The getters fill in
// defaults before the first read, the first word's being built from the host's time zone. Version
// and language are present in both words, so either setter rewrites both. Guest input is brought
// into range before it is stored, and the second word is put together for the guest from both
// stored ones.
constexpr size_t kGsPmode = 0, kGsSmode2 = 2, kGsImr = 17;

// OSD configuration word fields.
constexpr uint32_t kScreenTypeShift = 1, kScreenTypeMask = 0x3u << kScreenTypeShift;
constexpr uint32_t kVersionShift = 13, kVersionMask = 0x7u << kVersionShift;
constexpr uint32_t kLanguageShift = 16, kLanguageMask = 0x1Fu << kLanguageShift;
constexpr uint32_t kTimeZoneShift = 21;
constexpr uint32_t kDefaultConfigFields = 0x1'2011;  // flags 0 and 4, version 1, language 1
constexpr uint32_t kDefaultConfig2 = 0x0101'0000;    // version 1, language 1
constexpr uint32_t kMaxVersion = 2;

// The mutex guards the three fields after it. For version and language, config is the word that
// counts: the guest's view of the second word takes them from there.
struct OsdConfigState {
    std::mutex mutex;
    uint32_t config = 0;
    uint32_t config2 = 0;
    bool initialised = false;
};

OsdConfigState& osdState() {
    static OsdConfigState state;
    return state;
}

// Local time minus UTC in minutes, clamped to the signed 11-bit field; 0 when a conversion fails.
int32_t hostTimeZoneMinutes() {
    const std::time_t now = std::time(nullptr);
    std::tm local{}, utc{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
    // Both go back through the local conversion; the UTC fields carry no daylight saving, so the difference is
    // the zone's standard offset.
    const std::time_t localBack = std::mktime(&local), utcBack = std::mktime(&utc);
    if (localBack == static_cast<std::time_t>(-1) || utcBack == static_cast<std::time_t>(-1)) return 0;
    const auto minutes = static_cast<int64_t>(std::difftime(localBack, utcBack)) / 60;
    return static_cast<int32_t>(std::clamp<int64_t>(minutes, -1024, 1023));
}

// The field can hold 0 to 7; values 3 to 7 are read as 1.
uint32_t versionOf(uint32_t config) {
    const uint32_t version = (config & kVersionMask) >> kVersionShift;
    return version > kMaxVersion ? 1 : version;
}

uint32_t languageOf(uint32_t config) {
    return (config & kLanguageMask) >> kLanguageShift;
}

// Byte 1 of the second-word view: config2 bits 8-15 with the low four bits, and the two top bits when both are
// set, cleared.
uint32_t secondByteOf(uint32_t config2) {
    // For example, config2 bits 8-15 of 0xF5 become 0xF0 and then 0x30, while 0x95 becomes 0x90,
    // because just one of its top bits is set.
    uint32_t byte = (config2 >> 8) & 0xF0;
    if ((byte & 0xC0) == 0xC0) byte &= ~0xC0u;
    return byte;
}

// Caller holds the mutex.
void ensureOsdConfigDefaults(OsdConfigState& state) {
    if (state.initialised) return;
    state.config = defaultOsdConfig();
    state.config2 = kDefaultConfig2;
    state.initialised = true;
}

// Bytes 2 and 3 come from config, so the guest reads the same version and language through both
// words, even where config2 holds a wider language byte.
std::array<uint8_t, 4> secondWordView(const OsdConfigState& state) {
    return {static_cast<uint8_t>(state.config2 & 0xFF), static_cast<uint8_t>(secondByteOf(state.config2)),
            static_cast<uint8_t>(versionOf(state.config)), static_cast<uint8_t>(languageOf(state.config))};
}

// The second configuration word's four bytes as the guest sees them, the defaults set first when needed.
std::array<uint8_t, 4> currentSecondWord(OsdConfigState& state) {
    std::lock_guard lock(state.mutex);
    ensureOsdConfigDefaults(state);
    return secondWordView(state);
}

void traceLine(const std::string& text) {
    std::ostringstream line;
    line << text << '\n';
    writeRuntimeLogLine(line.str());
}

uint64_t gsSlot(KernelRuntime* kernel, size_t slot) {
    return kernel ? kernel->memory().gsPrivileged[slot].load() : 0;
}

// v0 takes the full 64-bit value and v1 repeats its upper half: 0x100000002 puts 1 in v1.
void setImrResult(R5900Context& ctx, uint64_t imr) {
    setReturn64(ctx, imr);
    ctx.gpr[kGprV1].u64[0] = imr >> 32;
    ctx.gpr[kGprV1].u64[1] = 0;
}

}  // namespace

// The zone takes the top 11 bits in two's complement, and the shift drops the surplus sign bits.
// One hour ahead of UTC, 60 gives 0x07812011; five hours behind, -300 gives 0xDA812011.
uint32_t defaultOsdConfig() {
    return (static_cast<uint32_t>(hostTimeZoneMinutes()) << kTimeZoneShift) | kDefaultConfigFields;
}

// Replaces the two field values that are not accepted: a version above 2 becomes 1 and screen type
// 3 becomes 0, with the other bits kept. For example, 0x6006 holds version 3 and screen type 3 and
// comes out as 0x2000.
uint32_t sanitizeOsdConfig(uint32_t config) {
    if (((config & kVersionMask) >> kVersionShift) > kMaxVersion)
        config = (config & ~kVersionMask) | (1u << kVersionShift);
    if ((config & kScreenTypeMask) == kScreenTypeMask) config &= ~kScreenTypeMask;
    return config;
}

void GsSetCrt(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (KernelRuntime* kernel = kernelRuntime(runtime)) {
        auto& slots = kernel->memory().gsPrivileged;
        // Bit 0 takes the interlace argument and bit 1 the frame mode, so 1 and 1 store 3. The
        // store replaces the whole slot; the video mode goes to the trace line but not into a
        // slot.
        slots[kGsSmode2].store((argU32(*ctx, 0) & 1) | ((argU32(*ctx, 2) & 1) << 1));
        // The low two PMODE bits switch on the two read circuits. If both are off, the first is
        // turned on; a choice already made stays.
        if ((slots[kGsPmode].load() & 0x3) == 0) slots[kGsPmode].fetch_or(1);
    }
    traceLine(fmt::format("PS2 GsSetCrt: interlaced={}, videoMode={}, frameMode={}", argS32(*ctx, 0), argS32(*ctx, 1),
                          argS32(*ctx, 2)));
    setReturn64(*ctx, 0);
}

void GsGetIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint64_t imr = gsSlot(kernelRuntime(runtime), kGsImr);
    traceLine(
        fmt::format("PS2 GsGetIMR: Returning IMR=0x{:x} pc=0x{:x} ra=0x{:x}", imr, ctx->pc, ctx->gpr[kGprRa].u32[0]));
    setImrResult(*ctx, imr);
}

void GsPutIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint64_t next = ctx->gpr[kGprA0].u64[0];
    uint64_t previous = 0;
    // exchange swaps in the new mask and returns the old one in a single atomic step, so a
    // concurrent change cannot fall between the read and the write. Without a kernel the old mask
    // reads as 0.
    if (KernelRuntime* kernel = kernelRuntime(runtime)) previous = kernel->memory().gsPrivileged[kGsImr].exchange(next);
    traceLine(fmt::format("PS2 GsPutIMR:  new=0x{:x} a0_64=0x{:x} a0_32=0x{:x} a1_32=0x{:x} pc=0x{:x} ra=0x{:x}", next,
                          next, argU32(*ctx, 0), argU32(*ctx, 1), ctx->pc, ctx->gpr[kGprRa].u32[0]));
    setImrResult(*ctx, previous);
}

void GsSetVideoMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    traceLine(fmt::format("PS2 GsSetVideoMode: mode=0x{:x}", argU32(*ctx, 0)));
}

void GetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    uint8_t* word = guestRangePointer(rdram, address, 4);
    if (!word) {
        printErrorLine("PS2 GetOsdConfigParam error: Invalid parameter address: 0x{:x}", address);
        return setReturn(*ctx, -1);
    }
    OsdConfigState& state = osdState();
    uint32_t config;
    {
        // The word is copied under the lock and stored to the guest after it is released.
        std::lock_guard lock(state.mutex);
        ensureOsdConfigDefaults(state);
        config = state.config;
    }
    storeWord(word, config);
    setReturn(*ctx, 0);
}

void SetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    const uint8_t* word = guestRangePointer(rdram, address, 4);
    if (!word) {
        printErrorLine("PS2 SetOsdConfigParam error: Invalid parameter address: 0x{:x}", address);
        return setReturn(*ctx, -1);
    }
    const uint32_t config = sanitizeOsdConfig(loadWord(word));
    OsdConfigState& state = osdState();
    {
        std::lock_guard lock(state.mutex);
        state.config = config;
        state.initialised = true;
        // Rebuilds config2 around the new word: byte 0 and the upper half of byte 1 stay, a
        // top-bit pair of 3 is cleared, and version and language are copied in, so version 2 with
        // language 3 gives 0x0302 in the upper half. Skipping the defaults step loses nothing, as
        // the default's lower half is zero and the upper half is replaced here.
        uint32_t low = state.config2 & 0xF0FF;
        if ((low & 0xC000) == 0xC000) low &= ~0xC000u;
        state.config2 = low | (versionOf(config) << 16) | (languageOf(config) << 24);
    }
    setReturn(*ctx, 0);
}

void GetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    OsdConfigState& state = osdState();
    const std::array<uint8_t, 4> view = currentSecondWord(state);
    const uint32_t address = argU32(*ctx, 0), count = std::min(argU32(*ctx, 1), 4u);
    // A zero count succeeds without a look at the address. Larger counts were capped at four, the
    // size of the view.
    if (count == 0) return setReturn(*ctx, 0);
    uint8_t* bytes = guestRangePointer(rdram, address, count);  // all in the memory the address starts in
    if (!bytes) {
        printErrorLine("PS2 GetOsdConfigParam2 error: Invalid parameter address: 0x{:x}", address);
        return setReturn(*ctx, -1);
    }
    std::memcpy(bytes, view.data(), count);
    setReturn(*ctx, 0);
}

void SetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    OsdConfigState& state = osdState();
    // Starts from the current bytes, so a write of fewer than four leaves the rest as the guest
    // last saw them.
    std::array<uint8_t, 4> bytes = currentSecondWord(state);
    const uint32_t address = argU32(*ctx, 0), count = std::min(argU32(*ctx, 1), 4u);
    if (count == 0) return setReturn(*ctx, 0);
    const uint8_t* source = guestRangePointer(rdram, address, count);
    if (!source) {
        printErrorLine("PS2 SetOsdConfigParam2 error: Invalid parameter address: 0x{:x}", address);
        return setReturn(*ctx, -1);
    }
    std::memcpy(bytes.data(), source, count);
    const uint32_t b1 = bytes[1];
    const uint32_t topBits = (b1 >> 6) & 0x3;
    // Packs the bytes back into a word, dropping the low four bits of byte 1, a top-bit pair of 3
    // and a version above 2. Bytes 00 F5 05 03 give 0x3000 for byte 1, version 1 and language 3,
    // together 0x03013000.
    const uint32_t config2 = bytes[0] | ((b1 >> 4) & 1) << 12 | ((b1 >> 5) & 1) << 13 |
                             (topBits == 3 ? 0 : topBits) << 14 | (bytes[2] > kMaxVersion ? 1u : bytes[2]) << 16 |
                             uint32_t{bytes[3]} << 24;
    {
        std::lock_guard lock(state.mutex);
        // Version and language move into the first word just when the guest's count reached their
        // bytes; otherwise config keeps its own. The language is cut to its five-bit field, so a
        // byte of 0x23 is stored there as 3.
        const uint32_t version = count >= 3 ? (config2 >> 16) & 0x7 : (state.config & kVersionMask) >> kVersionShift;
        const uint32_t language = count == 4 ? bytes[3] & 0x1Fu : languageOf(state.config);
        state.config2 = config2;
        state.config = sanitizeOsdConfig((state.config & ~(kVersionMask | kLanguageMask)) | version << kVersionShift |
                                         language << kLanguageShift);
        // Without this, the next getter would run the defaults step and overwrite the words just
        // set.
        state.initialised = true;
    }
    setReturn(*ctx, 0);
}

}  // namespace ps2_syscalls

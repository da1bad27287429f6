// libgraph: the display and drawing environments, clears and double buffers the game keeps in its own records,
// applied to the GS registers, and image transfers between guest memory and GS local memory by GIF DMA.
//
// Display registers go straight into PS2Memory's GS privileged registers; drawing registers go one by one through
// GsFrontEnd::writeRegister. Records are the SDK's own structures in guest memory: every record is read or written
// whole, and only when it lies wholly inside the memory its address falls in.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GsFrontEnd.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/stubs/GifPackets.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

using namespace gif;

// The library's graphics parameters, as sceGsResetGraph set them; only the game thread writes them.
struct GsGraphParams {
    uint8_t interlace = 1;   // 0 off, 1 on
    uint8_t outputMode = 2;  // 2 NTSC, 3 PAL, 0x50 DTV 480p
    uint8_t fieldFrame = 1;  // 0 field, 1 frame
    uint8_t version = 3;
};
// The struct is copied byte for byte into the scratchpad, where the guest reads it as four bytes.
// A new field or padding would change that layout.
static_assert(sizeof(GsGraphParams) == 4);

// The default values hold until sceGsResetGraph runs with mode 0 or 5. The environment builders
// read them when called, so a record built earlier keeps the old settings.
GsGraphParams& gsGraphParams() {
    static GsGraphParams params;
    return params;
}

// Atomic so that the count can be read while the game thread adds to it. It orders no other data,
// so relaxed access is enough.
std::atomic<uint64_t>& swapCounter() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// This is the scratchpad base 0x70000000 plus the offset below. The two must change together, or
// the guest would be pointed away from the copy.
constexpr uint32_t kGuestGParamAddress = 0x7000'0100;  // sceGsGetGParam's answer: the scratchpad copy
constexpr uint32_t kGParamScratchpadOffset = 0x100;

constexpr uint8_t kOutputNtsc = 2, kOutputPal = 3, kOutputDtv480p = 0x50;
constexpr int64_t kDefaultWidth = 640, kDefaultHeight = 448;
constexpr uint64_t kQOne = uint64_t{0x3F80'0000} << 32;  // Q = 1.0 in an RGBAQ value
constexpr uint64_t kPrimSprite = 6;
constexpr uint64_t kTestAlwaysPass = 0x30000;  // ZTE 1, ZTST 1

// Guest records, as 64-bit words.
constexpr size_t kDispEnvWords = 5;   // PMODE, SMODE2, DISPFB, DISPLAY, BGCOLOR
constexpr size_t kDrawEnvWords = 16;  // eight A+D pairs
constexpr size_t kClearWords = 12;    // six A+D pairs
constexpr size_t kTagWords = 2;
constexpr size_t kImageRecordWords = 12;

// GuestDBuff: two display environments, then per buffer a GIF tag, a context-1 drawing environment and a clear.
struct DBuffLayout {
    // All offsets and the size count 64-bit words, not bytes, and each pair is indexed by buffer.
    size_t words;
    size_t display[2];
    size_t tag[2];
    size_t draw1[2];
    size_t draw2[2];  // GuestDBuffDc only
    size_t clear[2];
};
// For buffer 0 the tag is at word 10 and its pairs follow without a gap: 16 words of drawing
// environment from 12 to 27, then 12 words of clear from 28 to 39. Buffer 1's tag starts at 40.
// The GIF tag covers them as one run, so they must stay adjacent.
constexpr DBuffLayout kDBuff{70, {0, 5}, {10, 40}, {12, 42}, {0, 0}, {28, 58}};
constexpr DBuffLayout kDBuffDc{102, {0, 5}, {10, 56}, {12, 58}, {28, 74}, {44, 90}};
// The last clear must end exactly at the record's end: 58 + 12 = 70 and 90 + 12 = 102. Records are
// moved whole, so a wrong size would touch guest memory beyond them or cut them short.
static_assert(kDBuff.clear[1] + kClearWords == kDBuff.words && kDBuffDc.clear[1] + kClearWords == kDBuffDc.words);

// On failure the caller's words keep the values they had. The copy goes through memcpy, so the
// guest address needs no 8-byte alignment on the host.
bool readRecord(uint8_t* rdram, uint32_t address, std::span<uint64_t> words) {
    const uint8_t* p = guestRangePointer(rdram, address, words.size_bytes());
    if (p == nullptr) return false;
    std::memcpy(words.data(), p, words.size_bytes());
    return true;
}

bool writeRecord(uint8_t* rdram, uint32_t address, std::span<const uint64_t> words) {
    uint8_t* p = guestRangePointer(rdram, address, words.size_bytes());
    if (p == nullptr) return false;
    std::memcpy(p, words.data(), words.size_bytes());
    return true;
}

// A GIF A+D quadword has the register value in its low half and the register address in its high
// half. Pair 2 therefore fills words 4 and 5.
void setPair(uint64_t* words, size_t pair, uint8_t address, uint64_t value) {
    words[2 * pair] = value;
    words[2 * pair + 1] = address;
}

// The runtime's view, when it exists and its core parts are bound; null otherwise.
SdkRuntime* boundRuntime(PS2Runtime* runtime) {
    // Some callers fail on null, while the put services treat it as nothing to apply and still
    // report success.
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk != nullptr && sdk->syncCoreSubsystems() ? sdk : nullptr;
}

// A 16-bit argument, with its default when it is not positive.
int64_t sizeOrDefault(const R5900Context& ctx, int n, int64_t fallback) {
    // The cut to 16 bits comes before the sign test: 0x10280 becomes 640, while 0xFFFF becomes -1
    // and takes the default.
    const auto value = static_cast<int16_t>(argU32(ctx, n));
    return value <= 0 ? fallback : value;
}

// ---- Builders ----

uint64_t displayWord(int64_t dx, int64_t dy, int64_t magh, int64_t dw, int64_t dh) {
    // Packs DX, DY, MAGH, DW and DH at bits 0, 12, 23, 32 and 44, and leaves MAGV zero. The masks
    // keep a negative or oversized value from spilling into the next field.
    return (static_cast<uint64_t>(dx) & 0xFFF) | (static_cast<uint64_t>(dy) & 0x7FF) << 12 |
           (static_cast<uint64_t>(magh) & 0xF) << 23 | (static_cast<uint64_t>(dw) & 0xFFF) << 32 |
           (static_cast<uint64_t>(dh) & 0x7FF) << 44;
}

// Fills the five words of a display environment with a frame buffer base of zero; the
// double-buffer builders add the second buffer's base afterwards. An output mode without a branch
// below leaves env[3] as the caller had it.
void buildDispEnv(uint64_t* env, uint32_t psm, int64_t w, int64_t h, int64_t dx, int64_t dy) {
    const GsGraphParams& params = gsGraphParams();
    env[0] = 0x66;  // PMODE: circuit 1 and 2 on, alpha from circuit 1
    // SMODE2 has INT in bit 0 and FFMD in bit 1, so interlaced frame mode is 3, interlaced field
    // mode is 1 and a progressive display is 2.
    env[1] = params.interlace == 0 ? 2 : (params.fieldFrame != 0 ? 3 : 1);
    // FBW counts 64-pixel units and rounds up: a width of 640 gives 10 at bit 9, or 0x1400.
    env[2] = (static_cast<uint64_t>((w + 63) / 64) & 0x3F) << 9 | uint64_t{psm & 0xF} << 15;
    // The test on w protects the division below, since sceGsSetDefDBuffDc can pass a negative
    // width.
    if ((params.outputMode == kOutputNtsc || params.outputMode == kOutputPal) && w > 0) {
        const bool pal = params.outputMode == kOutputPal;
        // Video clocks per pixel, 2560 / w rounded up. A width of 640 gives 4, stored as MAGH 3
        // with DW 2559; a width of 512 gives 5.
        const int64_t magnification = (w + 2559) / w;
        const int64_t x0 = pal ? 656 : 636;
        const int64_t y0 = params.interlace == 1 ? (pal ? 72 : 50) : (pal ? 36 : 25);
        // Interlaced frame mode shows twice the given height, so h = 224 covers 448 lines and DH
        // is 447.
        const int64_t lines = params.interlace == 1 && params.fieldFrame != 0 ? 2 * h : h;
        env[3] = displayWord(x0 + magnification * dx, y0 + dy, magnification - 1, magnification * w - 1, lines - 1);
    } else if (params.outputMode == kOutputDtv480p) {
        // Centres the picture in 720 pixels at two clocks each. With w = 640 and dx = 0 the start
        // is 40 * 2 + 232 = 312, and DW is 1279.
        env[3] = displayWord(((720 - w) / 2 + dx) * 2 + 232, dy + 35, 1, 2 * w - 1, h - 1);
    }
    env[4] = 0;
}

// Register addresses for one drawing context, so that the same builder can fill either context.
struct DrawContextRegisters {
    uint8_t frame, zbuf, xyoffset, scissor, test;
};
constexpr DrawContextRegisters kContext1{kFrame1, kZbuf1, kXyoffset1, kScissor1, kTest1};
constexpr DrawContextRegisters kContext2{kFrame2, kZbuf2, kXyoffset2, kScissor2, kTest2};

// Depth test 0 becomes a test that passes everything instead of a disabled one. A value of 2 gives
// 0x10000 | 0x40000 = 0x50000, with ZTE on and ZTST 2.
uint64_t testValue(uint32_t ztest) {
    return (ztest & 3) == 0 ? kTestAlwaysPass : 0x10000 | uint64_t{ztest & 3} << 17;
}

// 16 times the offset of the screen's top-left corner from the centre of the 4096 x 4096 drawing space.
uint64_t centredOrigin(int64_t size) {
    // The result is 12.4 fixed point. A width of 640 gives (2048 - 320) * 16 = 0x6C00, and a
    // height of 448 gives 0x7200.
    return static_cast<uint64_t>((2048 - (size >> 1)) * 16) & 0xFFFF;
}

// w and h are in pixels, fbw is in 64-pixel units, and fbp and zbp are in pages as framePages
// counts them.
struct DrawEnvParams {
    int64_t w, h, fbp, fbw;
    uint32_t psm, zbp, zpsm, ztest, dthe;
};

// Writes eight A+D pairs, exactly kDrawEnvWords words, so env must have room for all of them.
// Values are masked to their fields, and a page number above 0x1FF wraps.
void buildDrawEnv(uint64_t* env, const DrawContextRegisters& regs, const DrawEnvParams& p) {
    setPair(env, 0, regs.frame,
            (static_cast<uint64_t>(p.fbp) & 0x1FF) | (static_cast<uint64_t>(p.fbw) & 0x3F) << 16 |
                uint64_t{p.psm & 0x3F} << 24);
    // A zero depth test also sets ZMSK in bit 32, so drawing without a test leaves the Z buffer
    // unchanged.
    setPair(env, 1, regs.zbuf,
            uint64_t{p.zbp & 0x1FF} | uint64_t{p.zpsm & 0xF} << 24 | ((p.ztest & 3) == 0 ? uint64_t{1} << 32 : 0));
    setPair(env, 2, regs.xyoffset, centredOrigin(p.w) | centredOrigin(p.h) << 32);
    // Scissor limits are inclusive, hence the -1: a 640 x 448 screen allows x from 0 to 639 and y
    // from 0 to 447.
    setPair(env, 3, regs.scissor,
            (static_cast<uint64_t>(p.w - 1) & 0x7FF) << 16 | (static_cast<uint64_t>(p.h - 1) & 0x7FF) << 48);
    // With PRMODECONT at 1 the drawing attributes come from PRIM itself and not from PRMODE.
    setPair(env, 4, kPrmodecont, 1);
    setPair(env, 5, kColclamp, 1);
    // The callers pass bit 1 of the pixel format here, which turns dithering on for the 16-bit
    // formats 2 and 0xA and off for 0 and 1.
    setPair(env, 6, kDthe, p.dthe);
    setPair(env, 7, regs.test, testValue(p.ztest));
}

// Turns whole pixels into 12.4 fixed point, X in the low 16 bits and Y above it. Z stays zero, for
// the caller to add.
uint64_t xyzWord(int64_t x, int64_t y) {
    return (static_cast<uint64_t>(x * 16) & 0xFFFF) | (static_cast<uint64_t>(y * 16) & 0xFFFF) << 16;
}

// A sprite over the whole screen in black; the double-buffer builders then set Q to 1.
void buildClearRecord(uint64_t* clear, int64_t w, int64_t h, uint32_t ztest) {
    // The corners lie in the same centred space as XYOFFSET. For 640 x 448 the sprite starts at
    // (1728, 1824), which the offset takes back to pixel (0, 0).
    const int64_t left = 2048 - (w >> 1), top = 2048 - (h >> 1);
    // The first pair lets the sprite pass over whatever depth is stored, and the last pair puts
    // the requested test back for the drawing that follows.
    setPair(clear, 0, kTest1, kTestAlwaysPass);
    setPair(clear, 1, kPrim, kPrimSprite);
    setPair(clear, 2, kRgbaq, 0);
    setPair(clear, 3, kXyz2, xyzWord(left, top));
    setPair(clear, 4, kXyz2, xyzWord(left + w, top + h));
    setPair(clear, 5, kTest1, testValue(ztest));
}

// Frame-buffer pages of a w x h buffer: 64 x 32 pixel pages, 64 x 64 for the 16-bit formats.
int64_t framePages(uint32_t psm, int64_t w, int64_t h) {
    // Both directions round up to whole pages. 640 x 448 takes 14 * 10 = 140 pages in a 32-bit
    // format and 7 * 10 = 70 in a 16-bit one.
    const int64_t rows = (psm & 2) != 0 ? (h + 63) / 64 : (h + 31) / 32;
    return rows * ((w + 63) / 64);
}

// Interlaced field mode keeps one frame buffer; every other mode two, with the Z buffer after them.
bool singleFrameBuffer() {
    const GsGraphParams& params = gsGraphParams();
    return params.interlace == 1 && params.fieldFrame == 0;
}

// ---- Applying records ----

void storeDisplay(PS2Memory& memory, const uint64_t* env) {
    // Both display circuits get the same buffer and window. Each register is its own atomic store,
    // so a reader on another thread can see some of the new values before the rest.
    auto& slots = memory.gsPrivileged;
    slots[PS2Memory::kGsPmode].store(env[0], std::memory_order_release);
    slots[PS2Memory::kGsSmode2].store(env[1], std::memory_order_release);
    slots[PS2Memory::kGsDispfb1].store(env[2], std::memory_order_release);
    slots[PS2Memory::kGsDispfb2].store(env[2], std::memory_order_release);
    slots[PS2Memory::kGsDisplay1].store(env[3], std::memory_order_release);
    slots[PS2Memory::kGsDisplay2].store(env[3], std::memory_order_release);
    slots[PS2Memory::kGsBgcolor].store(env[4], std::memory_order_release);
}

// Just the low byte of the address word reaches the GS, so a malformed pair would still write some
// register. That is why a clear is checked with isClearRecord first.
void writePairs(GsFrontEnd& gs, const uint64_t* pairs, size_t count) {
    for (size_t i = 0; i < count; ++i) gs.writeRegister(static_cast<uint8_t>(pairs[2 * i + 1]), pairs[2 * i]);
}

// A clear is sent only when its RGBAQ and both XYZ2 pairs name those registers in their whole address words.
bool isClearRecord(const uint64_t* clear) {
    // Words 5, 7 and 9 are the address halves of pairs 2, 3 and 4. A record built without a clear
    // has zeros there and is passed over.
    return clear[5] == kRgbaq && clear[7] == kXyz2 && clear[9] == kXyz2;
}

void applyClearRecord(GsFrontEnd& gs, const uint64_t* clear) {
    if (isClearRecord(clear)) writePairs(gs, clear, 6);
}

// NLOOP is the low 15 bits of a GIF tag, so the limit constant serves as its mask too.
uint32_t tagNloop(const uint64_t* tag) {
    return static_cast<uint32_t>(tag[0] & kMaxNloop);
}

// ---- Image transfers ----

struct GsImageTransfer {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint16_t bp = 0;  // in 64-word units
    uint8_t bw = 0;   // in 64-pixel units
    uint8_t psm = 0;
};

// The values are used as numbers: writeImageTransferRecord adds them to the tag's pair count, four
// for a load and five for a store.
enum class Direction : uint32_t { Load = 0, Store = 1 };

// The shift of the half of BITBLTBUF and TRXPOS a direction uses: the destination for a load, the source for a
// store.
unsigned halfShift(Direction direction) {
    return direction == Direction::Load ? 32 : 0;
}

// Size in bytes of a run of pixels. A product that would not fit in 32 bits becomes 0xFFFFFFFF
// instead of wrapping to a small size.
uint32_t gsImageByteCount(uint32_t psm, uint32_t pixels) {
    constexpr uint32_t kOverflow = 0xFFFF'FFFF;
    switch (psm) {
        case 0x01:  // PSMCT24
        case 0x31:  // PSMZ24
            // 0x55555555 pixels are the most whose three-byte total still fits, at exactly
            // 0xFFFFFFFF. One more would wrap to 2.
            return pixels >= 0x5555'5556 ? kOverflow : 3 * pixels;
        case 0x02:  // PSMCT16
        case 0x0A:  // PSMCT16S
        case 0x32:  // PSMZ16
        case 0x3A:  // PSMZ16S
            return pixels >= 0x8000'0000 ? kOverflow : 2 * pixels;
        case 0x13:  // PSMT8
        case 0x1B:  // PSMT8H
            return pixels;
        case 0x14:  // PSMT4
        case 0x24:  // PSMT4HL
        case 0x2C:  // PSMT4HH
            // Two pixels share a byte and an odd count rounds up, so 5 pixels take 3 bytes. The
            // 64-bit sum keeps the largest count from wrapping to zero.
            return static_cast<uint32_t>((uint64_t{pixels} + 1) / 2);
        default:  // PSMCT32, PSMZ32 and every other value
            return pixels >= 0x4000'0000 ? kOverflow : 4 * pixels;
    }
}

// Accepts two argument forms. Any nonzero value in the last two registers or at stack offsets 24
// and 28 selects the full form: base, width, format, x, y, width and height. Otherwise it is the
// short form, x, y, width, height and base, where bw and psm stay 0.
GsImageTransfer readImageTransferArgs(uint8_t* rdram, const R5900Context& ctx) {
    const uint32_t t2 = argU32(ctx, 6), t3 = argU32(ctx, 7);
    const uint32_t stack24 = readGuestStackArgument(rdram, ctx, 24), stack28 = readGuestStackArgument(rdram, ctx, 28);
    GsImageTransfer t;
    if ((t2 | t3 | stack24 | stack28) != 0) {
        t.bp = static_cast<uint16_t>(argU32(ctx, 1));
        t.bw = static_cast<uint8_t>(argU32(ctx, 2));
        t.psm = static_cast<uint8_t>(argU32(ctx, 3));
        // The full form can have its last four values in registers or on the stack. All four are
        // taken from the same place, chosen by whether either size register is nonzero.
        const bool inRegisters = (t2 | t3) != 0;
        t.x = static_cast<uint16_t>(inRegisters ? argU32(ctx, 4) : readGuestStackArgument(rdram, ctx, 16));
        t.y = static_cast<uint16_t>(inRegisters ? argU32(ctx, 5) : readGuestStackArgument(rdram, ctx, 20));
        t.width = static_cast<uint16_t>(inRegisters ? t2 : stack24);
        t.height = static_cast<uint16_t>(inRegisters ? t3 : stack28);
    } else {
        t.x = static_cast<uint16_t>(argU32(ctx, 1));
        t.y = static_cast<uint16_t>(argU32(ctx, 2));
        t.width = static_cast<uint16_t>(argU32(ctx, 3));
        // In the short form, height and base come from the stack when they are nonzero there and
        // from registers otherwise.
        const uint32_t stack16 = readGuestStackArgument(rdram, ctx, 16),
                       stack20 = readGuestStackArgument(rdram, ctx, 20);
        t.height = static_cast<uint16_t>(stack16 != 0 ? stack16 : argU32(ctx, 4));
        t.bp = static_cast<uint16_t>(stack20 != 0 ? stack20 : argU32(ctx, 5));
    }
    return t;
}

// Fills a 12-word record: a tag, then pairs for BITBLTBUF, TRXPOS and TRXREG. A load ends with
// TRXDIR and an IMAGE tag, a store with FINISH and TRXDIR.
void writeImageTransferRecord(uint64_t* record, const GsImageTransfer& t, Direction direction) {
    const unsigned s = halfShift(direction);
    const auto dir = static_cast<uint32_t>(direction);
    record[0] = adTagWord(4 + dir, false);
    record[1] = kAdDescriptor;
    setPair(record, 1, kBitbltbuf,
            uint64_t{t.bp & 0x3FFFu} << s | uint64_t{t.bw & 0x3Fu} << (s + 16) | uint64_t{t.psm & 0x3Fu} << (s + 24));
    setPair(record, 2, kTrxpos, uint64_t{t.x & 0x7FFu} << s | uint64_t{t.y & 0x7FFu} << (s + 16));
    setPair(record, 3, kTrxreg, uint64_t{t.width} | uint64_t{t.height} << 32);
    if (direction == Direction::Load) {
        setPair(record, 4, kTrxdir, 0);
        // Two 16-bit sizes multiply without overflow in 32 bits. 64 x 64 in PSMCT32 is 16384
        // bytes, so the tag below asks for 1024 quadwords.
        const uint64_t bytes = gsImageByteCount(t.psm, uint32_t{t.width} * t.height);
        record[10] = tagWord(static_cast<uint32_t>((bytes + 15) / 16), true, kFlgImage, 0);
        record[11] = 0;
    } else {
        // Writing TRXDIR starts the transfer, so it has to be the last pair, after the registers
        // that describe it.
        setPair(record, 4, kFinish, 0);
        setPair(record, 5, kTrxdir, 1);
    }
}

// Reverses writeImageTransferRecord. Words 2, 4 and 6 are the values of the first three pairs, and
// their address words are not looked at. Width and height are cut to 12 bits here.
GsImageTransfer decodeImageTransferRecord(const uint64_t* record, Direction direction) {
    const unsigned s = halfShift(direction);
    const uint64_t bitbltbuf = record[2], trxpos = record[4], trxreg = record[6];
    GsImageTransfer t;
    t.bp = static_cast<uint16_t>((bitbltbuf >> s) & 0x3FFF);
    t.bw = static_cast<uint8_t>((bitbltbuf >> (s + 16)) & 0x3F);
    t.psm = static_cast<uint8_t>((bitbltbuf >> (s + 24)) & 0x3F);
    t.x = static_cast<uint16_t>((trxpos >> s) & 0x7FF);
    t.y = static_cast<uint16_t>((trxpos >> (s + 16)) & 0x7FF);
    t.width = static_cast<uint16_t>(trxreg & 0xFFF);
    t.height = static_cast<uint16_t>((trxreg >> 32) & 0xFFF);
    return t;
}

// A record without a buffer width gets one from the image width, rounded up and at least 1: 100
// pixels give 2.
uint64_t bufferWidth(const GsImageTransfer& t) {
    return t.bw != 0 ? t.bw : std::max(1, (t.width + 63) / 64);
}

// What both execute services check before they move anything: the runtime, the bound core, the record and the
// pixel range in guest memory. Empty when any of them fails.
struct ImageJob {
    // Callers test this one field for failure, so it is set last, after every other check has
    // passed.
    SdkRuntime* sdk = nullptr;
    GsImageTransfer transfer;
    uint64_t bytes = 0;
    uint8_t* pixels = nullptr;  // the whole range lies inside one memory
};

ImageJob prepareImageJob(uint8_t* rdram, const R5900Context& ctx, PS2Runtime* runtime, Direction direction) {
    ImageJob job;
    SdkRuntime* sdk = boundRuntime(runtime);
    // The tag and the three register pairs are enough to decode a transfer, so the other four
    // words of the record are not read.
    std::array<uint64_t, 8> record{};
    if (sdk == nullptr || !readRecord(rdram, argU32(ctx, 0), record)) return {};
    job.transfer = decodeImageTransferRecord(record.data(), direction);
    const uint32_t rowBytes = gsImageByteCount(job.transfer.psm, job.transfer.width);
    // Rejects an image of zero width, since every format gives 0 bytes for it.
    if (rowBytes == 0) return {};
    // Rows are sized one by one, so each 4-bit row of odd width rounds up: 5 x 4 pixels take 12
    // bytes, not 10. With 12-bit sizes the total is at most 16380 * 4095 bytes, which fits in 32
    // bits.
    job.bytes = uint64_t{rowBytes} * job.transfer.height;
    job.pixels = guestRangePointer(rdram, argU32(ctx, 1), job.bytes);
    if (job.pixels == nullptr) return {};
    job.sdk = sdk;
    return job;
}

// A packet block in the guest heap for the length of one call.
class GuestPacket {
public:
    GuestPacket(SdkRuntime& sdk, uint8_t* rdram, uint64_t bytes) : m_sdk(sdk) {
        // Guest sizes are 32-bit, so a larger request is refused before the cast could shorten it.
        // host() then stays null, which is what callers test.
        if (bytes > 0xFFFF'FFF0) return;
        m_address = sdk.guestMalloc(static_cast<uint32_t>(bytes), 16);
        m_host = m_address != 0 ? guestRangePointer(rdram, m_address, bytes) : nullptr;
    }
    // The block goes back to the guest heap when the call ends, so the caller has to drain the DMA
    // that reads from it before that.
    ~GuestPacket() { m_sdk.guestFree(m_address); }
    // A copy would free the same guest block a second time.
    GuestPacket(const GuestPacket&) = delete;
    GuestPacket& operator=(const GuestPacket&) = delete;

    uint32_t address() const { return m_address; }
    uint8_t* host() const { return m_host; }  // null when the block could not be had

private:
    SdkRuntime& m_sdk;
    uint32_t m_address = 0;
    uint8_t* m_host = nullptr;
};

constexpr uint32_t kImageHeaderQwords = 5;  // the A+D tag and BITBLTBUF, TRXPOS, TRXREG, TRXDIR

// Writes the 80 bytes that set up a transfer. TRXDIR is last because it starts the transfer, and
// the GS takes the pairs in order.
void writeImageHeader(uint8_t* packet, uint64_t bitbltbuf, uint64_t trxpos, const GsImageTransfer& t, uint64_t trxdir) {
    storeQword(packet, adTagWord(4, true), kAdDescriptor);
    storeQword(packet + 16, bitbltbuf, kBitbltbuf);
    storeQword(packet + 32, trxpos, kTrxpos);
    storeQword(packet + 48, uint64_t{t.width} | uint64_t{t.height} << 32, kTrxreg);
    storeQword(packet + 64, trxdir, kTrxdir);
}

// Sends an image packet (its header, then the IMAGE data of `bytes` bytes as writeImageData lays it out) by GIF
// DMA. One normal transfer carries at most kMaxDmaQwc quadwords, so a larger packet goes as several transfers, each
// starting at one of its tags, each drained before the next starts; a transfer that does not finish (the path is
// held) ends the image there.
void sendImagePacket(PS2Memory& memory, uint32_t packet, uint64_t bytes) {
    // All three count quadwords: data is the image data not yet placed, and start to end is the
    // stretch of packet gathered but not yet sent.
    uint64_t data = (bytes + 15) / 16, start = 0, end = kImageHeaderQwords;
    const auto send = [&] {
        startGifDma(memory, packet + static_cast<uint32_t>(16 * start), static_cast<uint32_t>(end - start));
        memory.processDmaQueues();
        // The next transfer begins where this one ended, which is at an IMAGE tag because end
        // moves by whole chunks.
        start = end;
        return (memory.readIORegister(kD2Chcr) & 0x100) == 0;
    };
    do {
        const uint64_t chunk = std::min<uint64_t>(data, kMaxNloop);
        // Sends what is gathered if one more tag and chunk would exceed a transfer's limit. With a
        // 15-bit NLOOP and a 16-bit QWC, the header and first chunk make 5 + 1 + 32767 = 32773
        // quadwords. A second full chunk would make 65541, so the first part goes out alone.
        if (end + 1 + chunk - start > kMaxDmaQwc && !send()) return;
        end += 1 + chunk;
        data -= chunk;
    } while (data != 0);
    send();
}

}  // namespace

// Counts the successful calls of sceGsSwapDBuff; sceGsSwapDBuffDc does not add to it.
uint64_t gsSwapCount() {
    return swapCounter().load(std::memory_order_relaxed);
}

// Builds a header and a copy of the guest's pixels in a temporary packet and sends that by GIF
// DMA. The result is -1, with nothing sent, when the record, the pixel range or the packet block
// cannot be had.
void sceGsExecLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const ImageJob job = prepareImageJob(rdram, *ctx, runtime, Direction::Load);
    if (job.sdk == nullptr) return setReturn(*ctx, -1);
    const GsImageTransfer& t = job.transfer;
    const uint64_t qwords = kImageHeaderQwords + imageQwords(job.bytes);
    GuestPacket packet(*job.sdk, rdram, 16 * qwords);
    if (packet.host() == nullptr) return setReturn(*ctx, -1);

    // The destination half holds the real base, width and format. A transfer from the host does
    // not use the source half, which gets a width of 1 and the same format.
    const uint64_t bitbltbuf = uint64_t{1} << 16 | uint64_t{t.psm} << 24 | uint64_t{t.bp} << 32 |
                               (bufferWidth(t) & 0x3F) << 48 | uint64_t{t.psm} << 56;
    writeImageHeader(packet.host(), bitbltbuf, uint64_t{t.x} << 32 | uint64_t{t.y} << 48, t, 0);
    writeImageData(packet.host() + 16 * kImageHeaderQwords, job.pixels, job.bytes);
    sendImagePacket(job.sdk->memory(), packet.address(), job.bytes);
    setReturn(*ctx, 0);
}

// Sends just the setup header by DMA, then has the raster backend write the pixels straight into
// guest memory.
void sceGsExecStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const ImageJob job = prepareImageJob(rdram, *ctx, runtime, Direction::Store);
    if (job.sdk == nullptr) return setReturn(*ctx, -1);
    const GsImageTransfer& t = job.transfer;
    GuestPacket packet(*job.sdk, rdram, 16 * kImageHeaderQwords);
    if (packet.host() == nullptr) return setReturn(*ctx, -1);

    // The mirror of the load: the source half is the real one, and the destination half, unused
    // when reading back, gets a width of 1.
    const uint64_t bitbltbuf =
        uint64_t{t.bp} | (bufferWidth(t) & 0x3F) << 16 | uint64_t{t.psm} << 24 | uint64_t{1} << 48;
    writeImageHeader(packet.host(), bitbltbuf, uint64_t{t.x} | uint64_t{t.y} << 16, t, 1);
    PS2Memory& memory = job.sdk->memory();
    // The header must have reached the GS before ReadTransfer below, as its registers say which
    // rectangle is read.
    startGifDma(memory, packet.address(), kImageHeaderQwords);
    memory.processDmaQueues();
    GsFrontEnd& gs = job.sdk->gsFrontEnd();
    {
        // The backend is looked up and used under one hold of the GS state lock, so the transfer
        // state cannot change under the read for anyone who takes that lock.
        const std::lock_guard hold(gs.stateLock());
        if (GSRasterBackend* backend = gs.backend())
            backend->ReadTransfer(job.pixels, static_cast<uint32_t>(job.bytes));
    }
    setReturn(*ctx, 0);
}

// Refreshes the scratchpad copy on each call and returns its guest address, or 0 when there is no
// scratchpad. The guest gets a copy, so its writes there do not reach the library's parameters.
void sceGsGetGParam(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    PS2Memory* memory = runtimeMemory(runtime);
    if (memory == nullptr || memory->scratchpad == nullptr) return setReturn(*ctx, 0);
    std::memcpy(memory->scratchpad + kGParamScratchpadOffset, &gsGraphParams(), sizeof(GsGraphParams));
    setReturn(*ctx, static_cast<int32_t>(kGuestGParamAddress));
}

void sceGsPutDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::array<uint64_t, kDispEnvWords> env{};
    if (!readRecord(rdram, argU32(*ctx, 0), env)) return setReturn(*ctx, -1);
    if (SdkRuntime* sdk = boundRuntime(runtime)) storeDisplay(sdk->memory(), env.data());
    setReturn(*ctx, 0);
}

void sceGsPutDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = argU32(*ctx, 0);
    // The tag is read alone first because its NLOOP gives the packet's length. NLOOP 8 means 2 +
    // 16 = 18 words, and the 15-bit maximum keeps the buffer at 65536 words, or 512 KB.
    std::array<uint64_t, kTagWords> tag{};
    if (!readRecord(rdram, address, tag)) return setReturn(*ctx, -1);
    // The tag and its pairs, read as one record.
    std::vector<uint64_t> packet(kTagWords + 2 * size_t{tagNloop(tag.data())});
    if (!readRecord(rdram, address, packet)) return setReturn(*ctx, -1);
    if (SdkRuntime* sdk = boundRuntime(runtime))
        writePairs(sdk->gsFrontEnd(), packet.data() + kTagWords, (packet.size() - kTagWords) / 2);
    setReturn(*ctx, 0);
}

void sceGsResetGraph(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mode = argU32(*ctx, 0) & 0xFFFF;
    // Just modes 0 and 5 change the parameters and the CRT setup; any other mode returns 0 at
    // once.
    if (mode == 0 || mode == 5) {
        GsGraphParams& params = gsGraphParams();
        params.interlace = static_cast<uint8_t>(argU32(*ctx, 1));
        params.outputMode = static_cast<uint8_t>(argU32(*ctx, 2));
        params.fieldFrame = (argU32(*ctx, 3) & 0xFFFF) != 0 ? 1 : 0;
        PS2Memory* memory = runtimeMemory(runtime);
        // Keeps the guest's copy current, so that a pointer obtained earlier from sceGsGetGParam
        // shows the new settings.
        if (memory != nullptr && memory->scratchpad != nullptr)
            std::memcpy(memory->scratchpad + kGParamScratchpadOffset, &params, sizeof params);
        // GsSetCrt takes its arguments from guest registers. A scratch context holds them, so the
        // caller's own registers are not overwritten.
        R5900Context crt{};
        crt.reset();
        crt.gpr[kGprA0].u64[0] = argU32(*ctx, 1) & 1;
        crt.gpr[kGprA0 + 1].u64[0] = params.outputMode;
        crt.gpr[kGprA0 + 2].u64[0] = argU32(*ctx, 3) & 1;
        ps2_syscalls::GsSetCrt(rdram, &crt, runtime);
    }
    setReturn(*ctx, 0);
}

// Writes six A+D pairs without a GIF tag and returns that count, or -1 when the record cannot be
// written. The caller supplies the colour, depth and rectangle.
void sceGsSetDefClear(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const int32_t x = argS32(*ctx, 2), y = argS32(*ctx, 3), w = argS32(*ctx, 4), h = argS32(*ctx, 5);
    const uint64_t r = argU32(*ctx, 6) & 0xFF, g = argU32(*ctx, 7) & 0xFF;
    // Eight arguments fit in registers, and the rest lie on the stack in 8-byte slots: blue at 0,
    // alpha at 8 and depth at 16.
    const uint64_t b = readGuestStackArgument(rdram, *ctx, 0) & 0xFF, a = readGuestStackArgument(rdram, *ctx, 8) & 0xFF;
    const uint64_t z = uint64_t{readGuestStackArgument(rdram, *ctx, 16)} << 32;
    const auto ztest = static_cast<int16_t>(argU32(*ctx, 1));

    std::array<uint64_t, kClearWords> clear{};
    setPair(clear.data(), 0, kTest1, kTestAlwaysPass);
    setPair(clear.data(), 1, kPrim, kPrimSprite);
    setPair(clear.data(), 2, kRgbaq, r | g << 8 | b << 16 | a << 24 | kQOne);
    setPair(clear.data(), 3, kXyz2, uint64_t{(x & 0xFFFu) * 16u} | uint64_t{(y & 0xFFFu) * 16u} << 16 | z);
    // The far corner is summed in 64 bits, so large guest values cannot overflow before xyzWord
    // cuts them to 16 bits. Both corners carry the same depth.
    setPair(clear.data(), 4, kXyz2, xyzWord(int64_t{x} + w, int64_t{y} + h) | z);
    setPair(clear.data(), 5, kTest1, ztest == 0 ? kTestAlwaysPass : testValue(static_cast<uint32_t>(ztest)));
    setReturn(*ctx, writeRecord(rdram, argU32(*ctx, 0), clear) ? 6 : -1);
}

// Builds the double-buffer record in which each buffer has environments for both drawing contexts.
// It is put together in host memory and written in one piece, so the guest record is either
// replaced whole or left alone.
void sceGsSetDefDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t psm = argU32(*ctx, 1), ztest = argU32(*ctx, 4), zpsm = argU32(*ctx, 5);
    // Zero alone selects the default here, and the size is used as a full 32-bit value, unlike in
    // sceGsSetDefDBuff.
    const int64_t w = argU32(*ctx, 2) == 0 ? kDefaultWidth : argS32(*ctx, 2);
    const int64_t h = argU32(*ctx, 3) == 0 ? kDefaultHeight : argS32(*ctx, 3);
    const int64_t pages = framePages(psm, w, h);
    const GsGraphParams& params = gsGraphParams();
    const bool single = singleFrameBuffer();
    // The Z buffer follows the frame buffers. 640 x 448 in 32 bits takes 140 pages, so it starts
    // at page 280, or at 140 with a single buffer.
    const auto zbp = static_cast<uint32_t>(single ? pages : 2 * pages);
    const bool second = params.interlace == 0 || (params.interlace == 1 && params.fieldFrame == 1);
    const int64_t fbp1 = second ? (pages & 0x1FF) : 0;

    std::array<uint64_t, kDBuffDc.words> db{};
    const DBuffLayout& l = kDBuffDc;
    for (int id = 0; id < 2; ++id) {
        buildDispEnv(&db[l.display[id]], psm, w, h, 0, 0);
        // The pair count is 8 + 8 + 6 = 22 with a clear and 16 without. sceGsSwapDBuffDc reads it
        // back to decide whether to clear.
        db[l.tag[id]] = adTagWord(argU32(*ctx, 6) != 0 ? 22 : 16, true);
        db[l.tag[id] + 1] = kAdDescriptor;
        // Buffer 0 shows the first frame buffer while it draws into the second; buffer 1 the reverse.
        DrawEnvParams draw{w,    h,     id == 0 ? fbp1 : 0, std::max<int64_t>(1, (w + 63) / 64), psm, zbp,
                           zpsm, ztest, (psm >> 1) & 1};
        buildDrawEnv(&db[l.draw1[id]], kContext1, draw);
        // Context 2 rounds the buffer width down where context 1 rounds up: a width of 700 gives
        // 10 and 11.
        draw.fbw = w / 64;
        buildDrawEnv(&db[l.draw2[id]], kContext2, draw);
        if (argU32(*ctx, 6) != 0) {
            buildClearRecord(&db[l.clear[id]], w, h, ztest);
            // Word 4 of a clear is its RGBAQ value. The black built above left Q at zero, and this
            // sets it to 1.0.
            db[l.clear[id] + 4] |= kQOne;
        }
    }
    // Word 2 of a display environment is DISPFB, with the base page in its low 9 bits. In the
    // 140-page example buffer 1 shows page 140 while drawing into page 0.
    db[l.display[1] + 2] |= static_cast<uint64_t>(fbp1) & 0x1FF;
    setReturn(*ctx, writeRecord(rdram, argU32(*ctx, 0), db) ? 0 : -1);
}

// The one-context form of the double-buffer record. Sizes are 16-bit with defaults for values that
// are not positive, and the clear flag is tested in its low 16 bits.
void sceGsSetDefDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t psm = argU32(*ctx, 1), ztest = argU32(*ctx, 4), zpsm = argU32(*ctx, 5);
    const bool clear = (argU32(*ctx, 6) & 0xFFFF) != 0;
    const int64_t w = sizeOrDefault(*ctx, 2, kDefaultWidth), h = sizeOrDefault(*ctx, 3, kDefaultHeight);
    const int64_t pages = framePages(psm, w, h);
    const GsGraphParams& params = gsGraphParams();
    const bool single = singleFrameBuffer();
    const auto zbp = static_cast<uint32_t>(single ? pages : 2 * pages);
    const int64_t fbp1 = !single && (params.interlace == 0 || params.fieldFrame != 0) ? (pages & 0x1FF) : 0;

    std::array<uint64_t, kDBuff.words> db{};
    const DBuffLayout& l = kDBuff;
    for (int id = 0; id < 2; ++id) {
        buildDispEnv(&db[l.display[id]], psm, w, h, 0, 0);
        // Eight environment pairs, plus six when there is a clear. sceGsSwapDBuff relies on this
        // count.
        db[l.tag[id]] = adTagWord(clear ? 14 : 8, true);
        db[l.tag[id] + 1] = kAdDescriptor;
        const DrawEnvParams draw{w, h, id == 0 ? fbp1 : 0, (w + 63) / 64, psm, zbp, zpsm, ztest, (psm >> 1) & 1};
        buildDrawEnv(&db[l.draw1[id]], kContext1, draw);
        if (clear) {
            buildClearRecord(&db[l.clear[id]], w, h, ztest);
            db[l.clear[id] + 4] |= kQOne;
        }
    }
    db[l.display[1] + 2] |= static_cast<uint64_t>(fbp1) & 0x1FF;
    setReturn(*ctx, writeRecord(rdram, argU32(*ctx, 0), db) ? 0 : -1);
}

void sceGsSetDefDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    std::array<uint64_t, kDispEnvWords> env{};
    // The record is read first because buildDispEnv can leave the DISPLAY word alone, and the
    // guest's old value must then survive the write back.
    if (!readRecord(rdram, address, env)) return setReturn(*ctx, -1);
    buildDispEnv(env.data(), argU32(*ctx, 1), sizeOrDefault(*ctx, 2, kDefaultWidth),
                 sizeOrDefault(*ctx, 3, kDefaultHeight), argS32(*ctx, 4), argS32(*ctx, 5));
    writeRecord(rdram, address, env);
    setReturn(*ctx, 0);
}

namespace {

// Context 1 rounds the buffer width up, context 2 down.
void setDefDrawEnv(uint8_t* rdram, R5900Context* ctx, const DrawContextRegisters& regs, bool roundWidthUp) {
    const uint32_t psm = argU32(*ctx, 1);
    const int64_t w = sizeOrDefault(*ctx, 2, kDefaultWidth), h = sizeOrDefault(*ctx, 3, kDefaultHeight);
    const int64_t pages = framePages(psm, w, h);
    const int64_t fbw = roundWidthUp ? (w + 63) / 64 : w / 64;
    std::array<uint64_t, kDrawEnvWords> env{};
    buildDrawEnv(env.data(), regs,
                 {w, h, 0, fbw, psm & 0xF, static_cast<uint32_t>(singleFrameBuffer() ? pages : 2 * pages),
                  argU32(*ctx, 5) & 0xF, argU32(*ctx, 4) & 3, (psm >> 1) & 1});
    writeRecord(rdram, argU32(*ctx, 0), env);
    // The number of A+D pairs in the environment, which the guest can use to build its GIF tag.
    setReturn(*ctx, 8);
}

void setDefImageRecord(uint8_t* rdram, R5900Context* ctx, Direction direction) {
    std::array<uint64_t, kImageRecordWords> record{};
    writeImageTransferRecord(record.data(), readImageTransferArgs(rdram, *ctx), direction);
    writeRecord(rdram, argU32(*ctx, 0), record);
    setReturn(*ctx, 0);
}

// Swaps to buffer `id`: its display environment, then what apply sends of its drawing environments and clear.
// False, with v0 = -1, without a runtime or record.
template <typename Apply>
bool swapDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, const DBuffLayout& layout, Apply apply) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    // The whole record is copied before anything is applied, so an unreadable one changes no
    // register.
    std::vector<uint64_t> db(layout.words);
    if (sdk == nullptr || !readRecord(rdram, argU32(*ctx, 0), db)) {
        setReturn(*ctx, -1);
        return false;
    }
    // Any id is accepted and its lowest bit picks the buffer, so a guest can pass a plain frame
    // counter.
    const uint32_t id = argU32(*ctx, 1) & 1;
    if (sdk->syncCoreSubsystems()) {
        storeDisplay(sdk->memory(), &db[layout.display[id]]);
        apply(sdk->gsFrontEnd(), db.data(), id);
    }
    // The answer is the other buffer's id, ready to be passed to the next swap: 0 gives 1 and 1
    // gives 0.
    setReturn(*ctx, static_cast<int32_t>(id ^ 1));
    return true;
}

}  // namespace

void sceGsSetDefDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefDrawEnv(rdram, ctx, kContext1, true);
}

void sceGsSetDefDrawEnv2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefDrawEnv(rdram, ctx, kContext2, false);
}

void sceGsSetDefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefImageRecord(rdram, ctx, Direction::Load);
}

void sceGsSetDefStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefImageRecord(rdram, ctx, Direction::Store);
}

void sceGsSwapDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const DBuffLayout& l = kDBuffDc;
    swapDBuff(rdram, ctx, runtime, l, [&l](GsFrontEnd& gs, const uint64_t* db, uint32_t id) {
        writePairs(gs, &db[l.draw1[id]], 8);
        writePairs(gs, &db[l.draw2[id]], 8);
        const uint64_t* clear = &db[l.clear[id]];
        // A clear needs the full count of 22 pairs and the right register addresses. PRIM is word
        // 2, and its bit 9 names the context used below.
        if (tagNloop(&db[l.tag[id]]) <= 21 || !isClearRecord(clear)) return;
        // The frame buffer of the context the clear's PRIM names, in its colour; then the clear itself.
        gs.clearFramebuffer(static_cast<uint32_t>((clear[2] >> 9) & 1), static_cast<uint32_t>(clear[4]));
        writePairs(gs, clear, 6);
    });
}

void sceGsSwapDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const DBuffLayout& l = kDBuff;
    const bool swapped = swapDBuff(rdram, ctx, runtime, l, [&l](GsFrontEnd& gs, const uint64_t* db, uint32_t id) {
        const uint32_t nloop = tagNloop(&db[l.tag[id]]);
        // Sends no more pairs than the tag announces, and stops at 8 because the clear, which
        // starts there, is checked separately.
        writePairs(gs, &db[l.draw1[id]], std::min<uint32_t>(nloop, 8));
        // 14 pairs is the count sceGsSetDefDBuff stores with a clear; with 8 the clear area is
        // ignored.
        if (nloop > 13) applyClearRecord(gs, &db[l.clear[id]]);
    });
    if (swapped) swapCounter().fetch_add(1, std::memory_order_relaxed);
}

void sceGsSyncPath(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    PS2Memory* memory = runtimeMemory(runtime);
    if (memory == nullptr) return setReturn(*ctx, 0);
    // The VIF1 mask joins its pipeline status in bits 0-1 with its FIFO count in bits 24-28. The
    // GIF mask is the active path field, bits 10-11.
    constexpr uint32_t kVif1Stat = 0x1000'3C00, kVif1StatBusy = 0x1F00'0003, kGifStatApath = 0xC00;
    const auto vif1Chcr = [&] { return (memory->readIORegister(PS2Memory::kVif1Chcr) & PS2Memory::kChcrStr) != 0; };
    const auto gifChcr = [&] { return (memory->readIORegister(PS2Memory::kGifChcr) & PS2Memory::kChcrStr) != 0; };
    const auto vif1 = [&] { return (memory->readIORegister(kVif1Stat) & kVif1StatBusy) != 0; };
    const auto path = [&] { return (memory->readIORegister(PS2Memory::kGifStat) & kGifStatApath) != 0; };

    // A nonzero mode reports at once without draining or waiting. Each busy unit adds its bit: GIF
    // DMA running with a path active gives 2 | 0x10 = 0x12.
    if (argU32(*ctx, 0) != 0) {
        const int32_t busy = (vif1Chcr() ? 1 : 0) | (gifChcr() ? 2 : 0) | (vif1() ? 4 : 0) | (path() ? 0x10 : 0);
        return setReturn(*ctx, busy);
    }
    // Queued transfers are run first, as the waits below just read registers and would not move
    // them along.
    memory->processDmaQueues();
    // One count of register reads for all four waits.
    constexpr uint32_t kPollLimit = 0x100'0000;
    // The count is shared, so the whole call ends after about 16.8 million busy reads, however
    // they fall among the four waits. The first wait to exceed it stops the rest, and the result
    // is -1.
    uint32_t polls = 0;
    const auto waitWhile = [&polls](const auto& busy) {
        while (busy())
            if (++polls > kPollLimit) return false;
        return true;
    };
    const bool idle = waitWhile(vif1Chcr) && waitWhile(gifChcr) && waitWhile(vif1) && waitWhile(path);
    setReturn(*ctx, idle ? 0 : -1);
}

// Without a scheduler there is no vertical blank to wait for, and the call returns 0 at once.
// Otherwise the wait and its result are left to waitForVblank.
void sceGsSyncV(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    if (sdk == nullptr || sdk->scheduler() == nullptr) return setReturn(*ctx, 0);
    ps2_syscalls::waitForVblank(rdram, ctx, runtime, gsGraphParams().interlace != 0 ? -1 : 1);
}

void sceGsSyncVCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    EeScheduler* scheduler = sdk != nullptr ? sdk->scheduler() : nullptr;
    if (scheduler == nullptr) return setReturn(*ctx, 0);
    scheduler->enterKernel(*ctx, rdram);
    // The guest's global pointer at the time of the call is registered along with the callback.
    // The previous callback is returned, so the guest can restore it later.
    const uint32_t previous = scheduler->swapVblankCallback(argU32(*ctx, 0), ctx->gpr[kGprGp].u32[0], 0);
    setReturn(*ctx, static_cast<int32_t>(previous));
}

// Gives the page where the Z buffer starts, by the same page rule as framePages but in 16-bit
// arithmetic and without default sizes. 640 x 448 in 32 bits gives 280, or 140 in interlaced field
// mode.
void sceGszbufaddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t psm = argU32(*ctx, 0);
    const auto w = static_cast<int16_t>(argU32(*ctx, 1)), h = static_cast<int16_t>(argU32(*ctx, 2));
    const auto rows = static_cast<int16_t>((psm & 2) != 0 ? (h + 63) / 64 : (h + 31) / 32);
    const auto pages = static_cast<int16_t>(rows * static_cast<int16_t>((w + 63) / 64));
    setReturn(*ctx, singleFrameBuffer() ? pages : static_cast<int16_t>(2 * pages));
}

}  // namespace ps2_stubs

// DrawScanlineC: the frame read, the destination-alpha test, the write masks, the depth write, blending and
// the frame write.

#include "moltra/GS/Renderers/SW/GSDrawScanlineStages.h"
#include "moltra/GS/Renderers/SW/GSScanlineNumerics.h"

namespace gs_scanline {

namespace {

// The order matters: the writers test for less than kPsm16 to select the two formats stored in
// 32-bit words.
constexpr uint32_t kPsm32 = 0, kPsm24 = 1, kPsm16 = 2;

enum Select : uint32_t { kSource = 0, kDestination = 1 };            // blend inputs A, B and D; any other value is 0
enum Factor : uint32_t { kSourceAlpha = 0, kDestinationAlpha = 1 };  // blend factor C; 2 is the fixed alpha

int16_t select(uint32_t selector, int16_t source, int16_t destination) {
    return selector == kSource ? source : selector == kDestination ? destination : 0;
}

// Destination colour lanes of a stored pixel.
void decode(uint32_t fpsm, uint32_t fd, int16_t rb[2], int16_t ga[2]) {
    uint32_t rbBits, gaBits;
    if (fpsm == kPsm16) {
        // Red moves to bits 3..7 and blue to bits 19..23, so each half holds an 8-bit value whose
        // low three bits are zero: a stored 31 becomes 248, not 255.
        rbBits = ((fd & 0x001F) << 3) | ((fd & 0x7C00) << 9);
        gaBits = ((fd & 0x03E0) >> 2) | ((fd & 0x8000) << 8);  // alpha 0x80 when the stored bit is set
    } else {
        rbBits = fd & 0x00FF00FF;
        gaBits = (fd >> 8) & 0x00FF00FF;
    }
    rb[0] = static_cast<int16_t>(rbBits & 0xFFFF);
    rb[1] = static_cast<int16_t>(rbBits >> 16);
    ga[0] = static_cast<int16_t>(gaBits & 0xFFFF);
    ga[1] = static_cast<int16_t>(gaBits >> 16);
}

// A1 B5 G5 R5 in the low 16 bits, from a packed 32-bit colour.
uint32_t to16Bit(uint32_t fs) {
    // Only the low 16 bits are meaningful, as the shifts leave stray bits above them: 0x80FF8040
    // gives 0x021FFE08, of which 0xFE08 is the pixel. writeGroup cuts the rest off when it stores.
    return ((fs & 0x8000F800) >> 16) | ((fs & 0x00F800F8) >> 9) | ((fs & 0x8000F800) >> 6) | ((fs & 0x00F800F8) >> 3);
}

}  // namespace

void writeGroup(uint8_t* base, const uint32_t value[8], const bool write[8], uint32_t psm, bool fast) {
    for (int k = 0; k < 4; ++k) {
        const int a = 2 * k, b = 2 * k + 1;
        if (fast) {
            // Both values go out even if only one pixel is written, so the caller must have merged
            // the stored value into the other lane. A piece with no written pixel is not touched.
            if (write[a] || write[b]) {
                store32(base + pixelOffset(a), value[a]);
                store32(base + pixelOffset(b), value[b]);
            }
            continue;
        }
        for (int j : {a, b}) {
            if (!write[j]) continue;
            uint8_t* p = base + pixelOffset(j);
            if (psm == kPsm32) {
                store32(p, value[j]);
            } else if (psm == kPsm24) {
                // The top byte is read again from memory at this point, since value need not
                // contain it.
                store32(p, (load32(p) & 0xFF000000u) | (value[j] & 0x00FFFFFFu));
            } else {
                const uint16_t low = static_cast<uint16_t>(value[j]);
                // Exactly two bytes are stored, leaving the bytes that follow the pixel alone.
                std::memcpy(p, &low, sizeof(low));
            }
        }
    }
}

void readFrame(const Span& s, Group& g) {
    // The address is needed by writeFrame even when the frame is not read; in that case fd stays
    // zero.
    g.fa = (s.row.frame + s.column->frame) & kAddressMask;
    if (s.key.rfb()) readGroup(groupBytes(s, g.fa), g.fd, s.key.fpsm());
}

// Looks at fd, so readFrame must have run and the frame must have been read. A 24-bit frame has no
// alpha to test, so every pixel passes.
bool testDestinationAlpha(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    if (!key.date() || (key.fpsm() != kPsm32 && key.fpsm() != kPsm16)) return true;
    const int bit = key.fpsm() == kPsm32 ? 31 : 15;
    for (int j = 0; j < 8; ++j) {
        const bool set = (g.fd[j] >> bit) & 1;
        // A pixel survives only if the top bit of its stored alpha equals datm.
        if (set != key.datm()) g.test[j] = kAllOnes;
    }
    return !allFailed(g.test);
}

// Must follow the last test and precede both writes. A failed pixel gets a mask of all ones, which
// writeDepth and writeFrame take as the sign not to write it.
void mergeMasks(const Span& s, Group& g) {
    if (s.key.notest()) return;
    for (int j = 0; j < 8; ++j) {
        if (s.key.fwrite()) g.fm[j] |= g.test[j];
        if (s.key.zw()) g.zm[j] |= g.test[j];
    }
}

void writeDepth(const Span& s, const Group& g) {
    const GSScanlineKey key = s.key;
    const uint32_t zpsm = key.zpsm();
    uint32_t z[8];
    for (int j = 0; j < 8; ++j) {
        z[j] = g.zs[j];
        if (key.ztest() && zpsm < kPsm16) {
            // Masked bits and failed pixels keep the stored value, byte by byte.
            uint32_t merged = 0;
            for (int byte = 0; byte < 4; ++byte) {
                const uint32_t m = 0xFFu << (8 * byte);
                // The top bit of each mask byte decides for the whole byte, so depth masks work in
                // whole bytes: 0xFF000000 keeps the stored top byte and takes the new lower three.
                merged |= ((g.zm[j] >> (8 * byte)) & 0x80 ? g.zd[j] : z[j]) & m;
            }
            z[j] = merged;
        }
    }
    // Storing whole pieces is allowed only if the stored depth was merged above, or if every pixel
    // is written in full 32 bits. Otherwise a failed pixel would be overwritten along with its
    // neighbour.
    const bool fast = key.ztest() ? zpsm < kPsm16 : (zpsm == kPsm32 && key.notest());
    bool write[8];
    for (int j = 0; j < 8; ++j) write[j] = key.notest() || g.zm[j] != kAllOnes;
    writeGroup(groupBytes(s, g.za), z, write, zpsm, fast);
}

// Computes (A - B) x C + D for each channel and leaves the result unclamped in rb and ga;
// writeFrame brings it into range.
void blend(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    const uint32_t a = key.blend_a(), b = key.blend_b(), c = key.blend_c(), d = key.blend_d();
    const uint32_t fpsm = key.fpsm();
    // With A equal to B the product vanishes, so neither those inputs nor the factor can require
    // the stored pixel; only D still can.
    const bool needsDestination =
        (a != b && (a == kDestination || b == kDestination || c == kDestinationAlpha)) || d == kDestination;
    // A 24-bit frame stores no alpha: a destination-alpha factor is then 1.
    const bool multiply = !(fpsm == kPsm24 && c == kDestinationAlpha);

    for (int j = 0; j < 8; ++j) {
        int16_t drb[2] = {0, 0}, dga[2] = {0, 0};
        if (needsDestination) decode(fpsm, g.fd[j], drb, dga);
        const int16_t sourceAlpha = g.ga[2 * j + 1];
        // Alpha 0x80 stands for 1.0 and becomes 0x4000, the same x 128 scale as interpolated
        // vertex colour. blend_fix is used without a shift, so it must already have that scale.
        const int16_t factor = c == kSourceAlpha        ? gs_lanes::shiftLeft(sourceAlpha, 7)
                               : c == kDestinationAlpha ? gs_lanes::shiftLeft(dga[1], 7)
                                                        : static_cast<int16_t>(s.c.blend_fix[0]);
        auto apply = [&](int16_t cs, int16_t cd) {
            if (a == b) return select(d, cs, cd);
            int16_t x = gs_lanes::sub(select(a, cs, cd), select(b, cs, cd));
            if (multiply) x = gs_lanes::modulate(x, factor);
            return gs_lanes::add(x, select(d, cs, cd));
        };
        const int16_t source[4] = {g.rb[2 * j], g.rb[2 * j + 1], g.ga[2 * j], sourceAlpha};
        int16_t result[4] = {apply(source[0], drb[0]), apply(source[1], drb[1]), apply(source[2], dga[0]),
                             apply(source[3], dga[1])};
        if (key.pabe()) {
            // With pabe, a pixel whose source alpha is below 0x80 keeps its unblended colour.
            if (!(sourceAlpha & 0x80))
                for (int i = 0; i < 3; ++i) result[i] = source[i];
            result[3] = sourceAlpha;
        } else if (fpsm != kPsm24) {
            // The frame receives the source alpha, not a blended one.
            result[3] = sourceAlpha;
        }
        g.rb[2 * j] = result[0];
        g.rb[2 * j + 1] = result[1];
        g.ga[2 * j] = result[2];
        g.ga[2 * j + 1] = result[3];
    }
}

void writeFrame(const Span& s, const Group& g) {
    const GSScanlineKey key = s.key;
    const uint32_t fpsm = key.fpsm();
    int16_t rb[16], ga[16];
    std::memcpy(rb, g.rb, sizeof(rb));
    std::memcpy(ga, g.ga, sizeof(ga));
    if (fpsm == kPsm16 && key.dthe()) {
        // Four dither rows repeat down the screen. Each has 8 lanes for red and blue, then 8 for
        // green and alpha, and repeats every four pixels.
        const int16_t* row = s.c.dither_rows + 16 * (s.top & 3);
        for (int l = 0; l < 16; ++l) {
            rb[l] = gs_lanes::add(rb[l], row[l & 7]);
            ga[l] = gs_lanes::add(ga[l], row[8 + (l & 7)]);
        }
    }
    // Without cclamp, colours wrap to 8 bits: 300 becomes 44 and -1 becomes 255. With it, saturate
    // below gives 255 and 0. Dither is added first so that its overflow gets the same treatment.
    if (!key.cclamp())
        for (int l = 0; l < 16; ++l) {
            rb[l] &= 0xFF;
            ga[l] &= 0xFF;
        }

    uint32_t fs[8];
    for (int j = 0; j < 8; ++j) {
        auto channel = [](int16_t lane) { return static_cast<uint32_t>(gs_lanes::saturate(lane)); };
        fs[j] =
            channel(rb[2 * j]) | channel(ga[2 * j]) << 8 | channel(rb[2 * j + 1]) << 16 | channel(ga[2 * j + 1]) << 24;
    }
    // Has to come before to16Bit, which carries bit 31 down to bit 15.
    if (key.fba() && fpsm != kPsm24)
        for (uint32_t& v : fs) v |= 0x80000000u;
    // fd and fm are in the frame's own format, so the colour must be converted before it is merged
    // with them.
    if (fpsm == kPsm16)
        for (uint32_t& v : fs) v = to16Bit(v);
    // Bits set in fm come from the stored pixel. This also gives unwritten pixels their stored
    // value, which the fast store relies on.
    if (key.rfb())
        for (int j = 0; j < 8; ++j) fs[j] = (g.fd[j] & g.fm[j]) | (fs[j] & ~g.fm[j]);
    bool write[8];
    for (int j = 0; j < 8; ++j) write[j] = key.notest() || g.fm[j] != kAllOnes;
    // The fast store follows the rule of writeDepth: merged 32-bit words, or a full 32-bit write
    // of all pixels. 16-bit pixels are stored singly.
    const bool fast = key.rfb() ? fpsm < kPsm16 : (fpsm == kPsm32 && key.notest());
    writeGroup(groupBytes(s, g.fa), fs, write, fpsm, fast);
}

}  // namespace gs_scanline

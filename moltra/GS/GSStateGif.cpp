// The GIF interpreter: walks the tags of a path's transfer, dispatches PACKED and REGLIST register writes
// through the handler tables, hands IMAGE data to the transfer code, applies a tag's PRIM field, and
// resets paths.

#include <cstring>

#include "common/Unaligned.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace {

// Turns the qwords sent on a GIF path into register writes and image data. ProcessGifPacket
// alternates between reading a tag with GSDecodeGifTag and consuming the data that tag describes.
// Progress lives in the path's GifPathState: nloop counts the loops still owed and regIndex the
// position inside the current one, so a tag can stop mid-loop and go on in a later transfer. When
// nloop is 0, the next qword is taken as a tag.
constexpr uint32_t kQwordBytes = 16;
constexpr uint32_t kWordBytes = 8;

// Descriptors of the loops the fast paths take in one call.
constexpr uint8_t kStqRgbaXyzf2[3] = {gif_reg::STQ, gif_reg::RGBA, gif_reg::XYZF2};
constexpr uint8_t kStqRgbaXyz2[3] = {gif_reg::STQ, gif_reg::RGBA, gif_reg::XYZ2};

bool repeats(const uint8_t* regs, uint32_t nreg, const uint8_t (&pattern)[3]) {
    for (uint32_t i = 0; i < nreg; ++i)
        if (regs[i] != pattern[i % 3]) return false;
    return true;
}

// tag[1] holds bits 32-63 of the tag, so each field's bit number is reduced by 32: FLG at bit 58
// is bit 26 here.
uint32_t tagFlg(const GifPathState& path) {
    return path.tag[1] >> (58 - 32) & 3;
}
bool tagEop(const GifPathState& path) {
    return (path.tag[0] >> 15 & 1) != 0;
}
bool tagPre(const GifPathState& path) {
    return (path.tag[1] >> (46 - 32) & 1) != 0;
}
uint64_t tagPrim(const GifPathState& path) {
    return path.tag[1] >> (47 - 32) & 0x7FF;
}

}  // namespace

// Returns false for a tag without loops. The tag words are stored even then, because the caller
// still tests EOP on them; the register list keeps its old contents.
bool GSDecodeGifTag(GifPathState& path, const uint8_t* p) {
    const GIFTag tag{Unaligned::Load64(p), Unaligned::Load64(p + 8)};
    path.tag[0] = static_cast<uint32_t>(tag.tag);
    path.tag[1] = static_cast<uint32_t>(tag.tag >> 32);
    path.nloop = tag.nloop();
    if (path.nloop == 0) return false;

    // An NREG field of 0 stands for 16 registers.
    path.nreg = tag.nreg() ? tag.nreg() : 16;
    path.regIndex = 0;
    // 0 selects the generic walk, 1 a list made up of A+D, 2 and 3 the two vertex loop handlers.
    path.fastPath = 0;
    for (uint32_t i = 0; i < 16; ++i) path.regs[i] = i < path.nreg ? static_cast<uint8_t>(tag.reg(i)) : 0;
    if (tag.flg() != kGifFlgPacked) return true;

    bool allAd = true;
    for (uint32_t i = 0; i < path.nreg; ++i) allAd &= path.regs[i] == gif_reg::AD;
    if (allAd) {
        path.fastPath = 1;
    } else if (path.nreg == 3 && repeats(path.regs, 3, kStqRgbaXyzf2)) {
        path.fastPath = 2;
    } else if (path.nreg == 3 && repeats(path.regs, 3, kStqRgbaXyz2)) {
        path.fastPath = 3;
    } else if ((path.nreg == 9 || path.nreg == 12) && repeats(path.regs, path.nreg, kStqRgbaXyzf2)) {
        // Three or four vertices per loop are the same as that many loops of one vertex.
        path.nloop *= path.nreg / 3;
        // The qword total is unchanged: 5 loops of 12 registers become 20 loops of 3, 60 qwords
        // either way.
        path.nreg = 3;
        std::memset(path.regs + 3, 0, sizeof path.regs - 3);
        path.fastPath = 2;
    }
    return true;
}

template <int P>
void GSState::ProcessGifPacket(const uint8_t* data, uint32_t qwordCount) {
    static_assert(P >= 0 && P <= 2);
    GifPathState& path = gifPaths[P];
    const uint8_t* p = data;
    uint32_t n = qwordCount;

    // One register of the generic walk; true when it ended a loop.
    auto packedStep = [&] {
        packedHandlers[path.regs[path.regIndex]](this, p);
        p += kQwordBytes;
        --n;
        if (++path.regIndex < path.nreg) return false;
        path.regIndex = 0;
        --path.nloop;
        return true;
    };

    while (n > 0) {
        if (path.nloop == 0) {
            const bool loops = GSDecodeGifTag(path, p);
            p += kQwordBytes;
            --n;
            if (loops) {
                internalQ = 1.0f;
                // PRIM is written before the tag's data, so the vertices that follow are handled
                // under the new primitive type. REGLIST and image tags leave it alone.
                if (tagPre(path) && tagFlg(path) == kGifFlgPacked) {
                    const uint64_t prim = tagPrim(path);
                    WriteRegPRIM(this, reinterpret_cast<const uint8_t*>(&prim));
                }
            }
        } else {
            switch (tagFlg(path)) {
                case kGifFlgPacked: {
                    // Finishes a loop that an earlier transfer cut short, since the bulk paths
                    // below start at register 0.
                    if (path.regIndex != 0)
                        while (n > 0 && !packedStep()) {
                        }
                    const uint32_t rest = path.nloop * path.nreg;
                    // The bulk paths need all remaining loops present. With 10 loops of 3
                    // registers and 20 qwords, the generic walk runs instead and leaves nloop 4
                    // and regIndex 2; the next transfer completes that loop and then finds rest =
                    // 9.
                    if (path.regIndex == 0 && n >= rest) {
                        n -= rest;
                        switch (path.fastPath) {
                            case 1:
                                // An A+D qword carries its data in the low 8 bytes and the
                                // register address in byte 8.
                                for (uint32_t i = 0; i < rest; ++i, p += kQwordBytes)
                                    registerHandlers[p[8] & 0x7F](this, p);
                                break;
                            case 2:
                                loopHandlers[0](this, p, rest);
                                p += size_t{rest} * kQwordBytes;
                                break;
                            case 3:
                                loopHandlers[1](this, p, rest);
                                p += size_t{rest} * kQwordBytes;
                                break;
                            default:
                                for (uint32_t i = 0, r = 0; i < rest; ++i, p += kQwordBytes) {
                                    packedHandlers[path.regs[r]](this, p);
                                    if (++r == path.nreg) r = 0;
                                }
                                break;
                        }
                        path.nloop = 0;
                    } else {
                        while (n > 0 && path.nloop > 0) packedStep();
                    }
                    break;
                }
                case kGifFlgReglist: {
                    // REGLIST packs two 8-byte registers into a qword.
                    uint32_t words = 2 * n;
                    while (words > 0) {
                        registerHandlers[path.regs[path.regIndex]](this, p);
                        p += kWordBytes;
                        --words;
                        if (++path.regIndex < path.nreg) continue;
                        path.regIndex = 0;
                        if (--path.nloop == 0) break;
                    }
                    // A list of an odd number of words is padded to a whole qword.
                    if (words & 1) {
                        p += kWordBytes;
                        --words;
                    }
                    // One loop of 3 registers with 4 qwords available leaves 5 words, 4 after the
                    // padding, so n becomes 2.
                    n = words / 2;
                    break;
                }
                default: {
                    // For image data a loop is one qword, whatever nreg says. The data is consumed
                    // even when the transfer direction makes no use of it.
                    const uint32_t k = std::min(path.nloop, n);
                    switch (env.TRXDIR.xdir()) {
                        case kGSXdirHostToLocal:
                            WriteImageTransfer(p, static_cast<int32_t>(k * kQwordBytes));
                            break;
                        case kGSXdirLocalToLocal:
                            CopyLocalMemoryRect();
                            break;
                        default:
                            break;
                    }
                    path.nloop -= k;
                    p += size_t{k} * kQwordBytes;
                    n -= k;
                    break;
                }
            }
        }
        // Path 1 stops once the data of an EOP tag is used up and leaves the rest of the buffer
        // unread; the other paths run until n is 0.
        if (P == 0 && tagEop(path) && path.nloop == 0) break;
    }

    const uint32_t consumed = qwordCount - n;
    if (dump && consumed != 0) dump->RecordTransfer(P, data, size_t{consumed} * kQwordBytes);
    // A path 1 packet never continues into the next transfer.
    if (P == 0 && n == 0 && path.nloop != 0) path.nloop = 0;
}

template void GSState::ProcessGifPacket<0>(const uint8_t*, uint32_t);
template void GSState::ProcessGifPacket<1>(const uint8_t*, uint32_t);
template void GSState::ProcessGifPacket<2>(const uint8_t*, uint32_t);

// Clearing a path drops its unfinished tag, so its next qword is read as a new one. The transfer
// direction and internalQ are reset whatever the mask.
void GSState::ResetGifPaths(uint32_t mask) {
    if (mask & 1) {
        gifPaths[0] = {};
        gifPaths[3] = {};
    }
    if (mask & 2) gifPaths[1] = {};
    if (mask & 4) gifPaths[2] = {};
    SetXdirNone();
    internalQ = 1.0f;
}

void GSResetGifPaths(uint32_t mask) {
    if (ActiveGSRenderer) ActiveGSRenderer->ResetGifPaths(mask);
}

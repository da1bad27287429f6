// VIF0: the reduced command interpreter in front of VU0. It keeps nothing between calls: an incomplete command
// at the end of the data is dropped, and any command it does not serve ends the data.
#include <algorithm>
#include <cstring>

#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/VifCodes.h"
#include "runtime/ee/VifUnpack.h"

void PS2Memory::processVif0Data(const uint8_t* data, uint32_t size) {
    using namespace vif;
    uint64_t c = 0;
    while (c + 4 <= size) {
        const uint32_t code = loadWord(data + c);
        const uint64_t body = c + 4;
        vif0.code = code;
        vif0.num = codeNum(code);
        if (code & kCodeInterrupt) vif0.stat |= kStatInt;
        const uint32_t immediate = code & 0xFFFF;
        switch (codeCmd(code)) {
            case kNop:
            case kFlushE:
            case kFlush:
            case kFlushA:
                break;
            case kStCycl:
                vif0.cycle = immediate;
                break;
            case kItop:
                vif0.itops = immediate & 0x3FF;
                break;
            case kStMod:
                vif0.mode = immediate & 3;
                break;
            case kMark:
                vif0.mark = immediate;
                vif0.stat |= kStatMrk;
                break;
            case kStMask:
                if (body + 4 > size) return;
                vif0.mask = loadWord(data + body);
                c += 4;
                break;
            case kStRow:
            case kStCol:
                if (body + 16 > size) return;
                std::memcpy(codeCmd(code) == kStRow ? vif0.row : vif0.col, data + body, 16);
                c += 16;
                break;
            case kMpg: {
                const uint32_t bytes = 8 * mpgDoublewords(code);
                const uint32_t address = (immediate & 0x1FF) * 8;
                const uint32_t length = std::min(bytes, kVu0MemorySize - address);
                if (vu0Micro != nullptr && body + length <= size) {
                    std::memcpy(vu0Micro + address, data + body, length);
                    ++vu0MicroChangeCount;
                }
                c += bytes;
                break;
            }
            default:
                if (!isUnpack(code)) return;  // OFFSET, BASE, MSKPATH3, MSCAL, MSCNT, DIRECT and undefined codes
                const uint32_t bytes = vif_unpack::dataBytes(code, vif0.cycle);
                if (body + bytes > size) return;
                unpackVif0(code, data + body);
                c += bytes;
                break;
        }
        c += 4;
    }
}

// Only the 32-bit formats write anything; their first vn + 1 words go to the lanes from x on. MASK, MODE, ROW and
// COL do not apply, and an element for a quadword past VU0's 256 is used up without being written.
void PS2Memory::unpackVif0(uint32_t code, const uint8_t* data) {
    const vif_unpack::UnpackCode u{code};
    if (u.vl() != 0 || vu0Data == nullptr) return;
    const auto cycle = vif_unpack::WriteCycle::of(vif0.cycle);
    const uint32_t words = u.vn() + 1;
    uint32_t element = 0;
    for (uint32_t j = 0, num = u.num(); j < num; ++j) {
        uint32_t q = 0;
        if (cycle.cl >= cycle.wl) {
            q = u.address() + (j / cycle.wl) * cycle.cl + j % cycle.wl;
        } else {
            if (j % cycle.wl >= cycle.cl) continue;  // filling positions are not written at all
            q = u.address() + j;
        }
        const uint8_t* e = data + 4 * words * element++;
        q &= vif_unpack::kVu1Qwords - 1;
        if (q < vif_unpack::kVu0Qwords) std::memcpy(vu0Data + 16 * q, e, 4 * words);
    }
}

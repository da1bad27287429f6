// The GS front end's object, its GIF parser and its register file. Vertex kicks, primitive records, the display
// latch and backend replacement are in GsFrontEndPrimitives.cpp.
#include "runtime/ee/GsFrontEnd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/Unaligned.h"

namespace {

// Takes Width bits of word starting at bit Lo, shifted down to bit 0. Width must stay below 64
// because shifting a 64-bit one by 64 is undefined; the assertion also rejects a field that would
// run past bit 63. For example, bitsOf<60, 4> of 0x1000'0000'0000'8001 is 1.
template <unsigned Lo, unsigned Width>
constexpr uint64_t bitsOf(uint64_t word) {
    static_assert(Width > 0 && Width < 64 && Lo + Width <= 64);
    return (word >> Lo) & ((uint64_t{1} << Width) - 1);
}

// Q as the GS takes it: a zero of either sign or a NaN would divide texture coordinates by nothing, so it is 1.0.
float qOrOne(uint32_t pattern) {
    // With the sign bit removed, both zeros become 0 and a NaN pattern lies above infinity's
    // 0x7F80'0000. Infinities and negative numbers pass through unchanged.
    const uint32_t magnitude = pattern & 0x7FFF'FFFF;
    if (magnitude == 0 || magnitude > 0x7F80'0000) return 1.0f;
    return std::bit_cast<float>(pattern);
}

// The GIFtag: the low quadword half holds the loop count and the mode, the high half the register descriptors.
struct GifTag {
    // The end-of-packet bit (bit 15) has no accessor: the parser goes on to the next tag for as
    // long as the buffer holds one.
    uint64_t tag;
    uint64_t regs;
    uint32_t nloop() const { return static_cast<uint32_t>(bitsOf<0, 15>(tag)); }
    bool pre() const { return bitsOf<46, 1>(tag) != 0; }
    uint64_t primField() const { return bitsOf<47, 11>(tag); }
    uint32_t flg() const { return static_cast<uint32_t>(bitsOf<58, 2>(tag)); }
    // The four-bit field cannot express 16, so 0 stands for it. The result is therefore 1 to 16,
    // which bounds the parser's 16-entry descriptor array and its cycling index.
    uint32_t nreg() const {
        const auto n = static_cast<uint32_t>(bitsOf<60, 4>(tag));
        return n == 0 ? 16 : n;
    }
    // Descriptors are four bits each, the first in the lowest bits; i must stay below 16 or the
    // shift leaves the word.
    uint8_t descriptor(uint32_t i) const { return static_cast<uint8_t>((regs >> (4 * i)) & 0xF); }
};

constexpr uint32_t kFlgPacked = 0, kFlgReglist = 1, kFlgImage = 2;  // FLG 3 is IMAGE too
// The A+D descriptor: the quadword's low half is the data and the low byte of its high half the
// register address.
constexpr uint8_t kAd = 0xE;

// PRIM and PRMODE share their bit layout (PRMODE's type field is never used).
GsPrim decodePrim(uint64_t v) {
    GsPrim p;
    p.type = static_cast<uint8_t>(bitsOf<0, 3>(v));
    p.iip = static_cast<uint8_t>(bitsOf<3, 1>(v));
    p.tme = static_cast<uint8_t>(bitsOf<4, 1>(v));
    p.fge = static_cast<uint8_t>(bitsOf<5, 1>(v));
    p.abe = static_cast<uint8_t>(bitsOf<6, 1>(v));
    p.aa1 = static_cast<uint8_t>(bitsOf<7, 1>(v));
    p.fst = static_cast<uint8_t>(bitsOf<8, 1>(v));
    p.ctxt = static_cast<uint8_t>(bitsOf<9, 1>(v));
    p.fix = static_cast<uint8_t>(bitsOf<10, 1>(v));
    return p;
}

// The CLUT half of TEX0, which TEX2 writes too.
void decodeClutFields(GsTex0& t, uint64_t v) {
    // Only these fields are replaced, so after a TEX2 write the texture's base, buffer width, size
    // and function are still those of the last TEX0.
    t.psm = static_cast<uint8_t>(bitsOf<20, 6>(v));
    t.cbp = static_cast<uint32_t>(bitsOf<37, 14>(v));
    t.cpsm = static_cast<uint8_t>(bitsOf<51, 4>(v));
    t.csm = static_cast<uint8_t>(bitsOf<55, 1>(v));
    t.csa = static_cast<uint8_t>(bitsOf<56, 5>(v));
    t.cld = static_cast<uint8_t>(bitsOf<61, 3>(v));
}

}  // namespace

// The backend exists before reset() runs, so it is reset along with the registers; it has no
// memory until bindMemory attaches some.
GsFrontEnd::GsFrontEnd() : m_backend(std::make_unique<GSCpuBackend>()) {
    reset();
}

GsFrontEnd::~GsFrontEnd() = default;

// Takes stateLock before backendLock, the class's lock order, so neither a packet nor a display
// read-back can run while the memory is exchanged. A null memory is recorded and attached with
// size 0 whatever size was passed. The registers and the latched frame are not touched here.
void GsFrontEnd::bindMemory(uint8_t* localMemory, uint32_t size, PrivilegedSlots* privileged) {
    std::lock_guard state(m_stateLock);
    std::lock_guard backend(m_backendLock);
    if (m_backend) m_backend->AttachMemory(localMemory, localMemory != nullptr ? size : 0);
    m_localMemory = localMemory;
    m_localMemorySize = localMemory != nullptr ? size : 0;
    m_privileged = privileged;
}

void GsFrontEnd::setRendererRing(GsRendererRing* ring) {
    // A packet holds stateLock from start to end, so the ring cannot change between its mirroring
    // and its parsing.
    std::lock_guard state(m_stateLock);
    m_ring = ring;
}

// The caller holds stateLock. The fresh state takes its defaults from GsRegisterState, such as
// PRMODECONT 1 and a 640 by 448 scissor. With the count at 0 the next vertex goes to slot 0, over
// the old contents.
void GsFrontEnd::resetRegistersLocked() {
    m_regs = GsRegisterState{};
    m_vertexCount = 0;  // the queued vertex contents stay
    m_blend = GsFrameBlendSource{};
}

void GsFrontEnd::reset() {
    std::lock_guard state(m_stateLock);
    resetRegistersLocked();
    if (m_backend) {
        // Pending work is flushed and waited for before the backend drops its state. The memory
        // binding, the privileged slots and the ring survive a reset.
        m_backend->Flush();
        m_backend->Sync(4);
        m_backend->Reset();
    }
    // frameLock comes last in the lock order and is held together with stateLock until the
    // function returns.
    std::lock_guard frame(m_frameLock);
    m_latched = GsDisplayFrame{};
}

// ---- GIF packets ----

void GsFrontEnd::processGifPacket(const uint8_t* data, uint32_t size) {
    // Anything shorter than 16 bytes cannot hold a GIFtag.
    if (data == nullptr || size < 16) return;
    std::lock_guard state(m_stateLock);
    if (!m_backend) return;
    // The ring is asked once per packet, so the whole buffer is handled under one answer even if
    // the layer opens or closes meanwhile.
    m_ringOpen = m_ring != nullptr && m_ring->isOpen();
    // The ring takes whole quadwords only, always as PATH3 whatever path the data came from.
    if (m_ringOpen && size % 16 == 0) m_ring->pushGifPacket(3, data, static_cast<int32_t>(size / 16));
    // Comes after the mirroring, so the ring receives these uploads too. A refusal has changed no
    // state, and the general loop below starts from the first tag.
    if (tryImageFastPath(data, size)) return;

    // Held in 64 bits so that offset + 16 cannot wrap for sizes near the 32-bit limit. The loop
    // condition also ensures offset <= size after the tag is consumed, so size - offset below does
    // not underflow.
    uint64_t offset = 0;
    while (offset + 16 <= size) {
        const GifTag tag{Unaligned::Load64(data + offset), Unaligned::Load64(data + offset + 8)};
        offset += 16;
        // Each tag restarts Q at 1.0, so vertices of a packet that sends no Q are not drawn with
        // one left from an earlier packet.
        m_regs.q = 1.0f;
        // The tag's PRIM is applied before its data, so that the vertices that follow belong to
        // the new primitive; applyPrim also empties the vertex queue.
        if (tag.pre()) applyRegister(0x00, tag.primField());
        const uint32_t nreg = tag.nreg();
        // At most 32767 x 16 = 524272 items: quadwords in PACKED mode, 64-bit words in REGLIST
        // mode. IMAGE mode does not use this count.
        const uint64_t words = uint64_t{tag.nloop()} * nreg;
        uint8_t descriptors[16];
        bool hasAd = false;
        for (uint32_t i = 0; i < nreg; ++i) {
            descriptors[i] = tag.descriptor(i);
            hasAd |= descriptors[i] == kAd;
        }

        if (tag.flg() == kFlgPacked) {
            // With the renderer layer drawing, only A+D can change state the front end keeps for itself.
            if (m_ringOpen && !hasAd) {
                // Skipped data must be present in full; a truncated packet ends the parse,
                // otherwise the next tag follows directly after it.
                if (size - offset < words * 16) return;
                offset += words * 16;
                continue;
            }
            // A truncated packet still applies the quadwords that arrived whole. With NLOOP 2 and
            // NREG 3 there are 6 quadwords; if 80 bytes remain, 5 are applied and the parse ends
            // below.
            const uint64_t whole = std::min<uint64_t>(words, (size - offset) / 16);
            // The index cycles through the descriptors, starting again at 0 for each of the NLOOP
            // rounds.
            uint32_t d = 0;
            for (uint64_t i = 0; i < whole; ++i, offset += 16) {
                applyPackedRegister(descriptors[d], Unaligned::Load64(data + offset),
                                    Unaligned::Load64(data + offset + 8));
                if (++d == nreg) d = 0;
            }
            if (whole < words) return;
        } else if (tag.flg() == kFlgReglist) {
            // REGLIST packs two registers to a quadword, and an odd count is filled up to a whole
            // one: 5 words become 6, so the next tag is 48 bytes on, not 40.
            const uint64_t padded = (words + 1) & ~uint64_t{1};
            // A+D does not exist in REGLIST mode, so the data can be skipped here without looking
            // at the descriptors.
            if (m_ringOpen) {
                if (size - offset < padded * 8) return;
                offset += padded * 8;
                continue;
            }
            const uint64_t whole = std::min<uint64_t>(words, (size - offset) / 8);
            uint32_t d = 0;
            for (uint64_t i = 0; i < whole; ++i, offset += 8) {
                // The descriptor serves directly as the register address, with the data in the
                // register's own layout instead of the PACKED one. Descriptor 0xE becomes address
                // 0x0E, which applyRegister ignores.
                applyRegister(descriptors[d], Unaligned::Load64(data + offset));
                if (++d == nreg) d = 0;
            }
            if (whole < words) return;
            // If the buffer ends before the padding word, offset passes size by 8; the loop
            // condition then fails and nothing more is read.
            offset += (padded - words) * 8;
        } else {
            // In IMAGE mode NLOOP counts quadwords and NREG plays no part. The data is clipped to
            // the buffer and goes to the backend even while the ring is open.
            const uint64_t bytes = std::min<uint64_t>(uint64_t{tag.nloop()} * 16, size - offset);
            m_backend->WriteTransfer(data + offset, static_cast<uint32_t>(bytes));
            offset += bytes;
        }
    }
}

// A whole host-to-local upload in one buffer: the four transfer registers by A+D, then one IMAGE tag whose data
// ends the buffer. It reaches the backend as one BeginTransfer and one WriteTransfer.
bool GsFrontEnd::tryImageFastPath(const uint8_t* data, uint32_t size) {
    // One tag (16 bytes), four A+D quadwords (64) and the IMAGE tag (16). Every check comes before
    // the first register write, so returning false leaves the state as it was.
    constexpr uint32_t kHeaderBytes = 96;
    if (size < kHeaderBytes) return false;
    const GifTag first{Unaligned::Load64(data), Unaligned::Load64(data + 8)};
    if (first.nloop() != 4 || first.flg() != kFlgPacked || first.nreg() != 1 || first.descriptor(0) != kAd)
        return false;
    // The address is byte 8 of each A+D quadword, at offsets 24, 40, 56 and 72. They must name
    // BITBLTBUF, TRXPOS, TRXREG and TRXDIR in that order.
    for (uint32_t i = 0; i < 4; ++i)
        if (data[16 + 16 * i + 8] != 0x50 + i) return false;
    // The data halves of the third and fourth A+D quadwords: 16 + 2 x 16 = 48 and 16 + 3 x 16 =
    // 64.
    const uint64_t trxreg = Unaligned::Load64(data + 48), trxdir = Unaligned::Load64(data + 64);
    // Only a host-to-local transfer (XDIR 0) with a nonzero width and height is taken; others go
    // through the general parser.
    if (bitsOf<0, 2>(trxdir) != 0 || bitsOf<0, 12>(trxreg) == 0 || bitsOf<32, 12>(trxreg) == 0) return false;
    const GifTag image{Unaligned::Load64(data + 80), Unaligned::Load64(data + 88)};
    // The size must match exactly, so no further tag can follow unseen: an NLOOP of 64 requires 96
    // + 1024 = 1120 bytes.
    if (image.flg() != kFlgImage || image.nloop() == 0 || kHeaderBytes + uint64_t{image.nloop()} * 16 != size)
        return false;

    // The ascending order matters: 0x53 is TRXDIR, which begins the transfer from the three
    // registers written before it.
    for (uint32_t i = 0; i < 4; ++i)
        applyRegister(static_cast<uint8_t>(0x50 + i), Unaligned::Load64(data + 16 + 16 * i));
    m_backend->WriteTransfer(data + kHeaderBytes, image.nloop() * 16);
    return true;
}

// stateLock is recursive, so a caller already holding it may write registers. Unlike a packet, the
// write is applied even without a backend; the cases that need one test for it.
void GsFrontEnd::writeRegister(uint8_t address, uint64_t value) {
    std::lock_guard state(m_stateLock);
    m_ringOpen = m_ring != nullptr && m_ring->isOpen();
    if (m_ringOpen) {
        constexpr uint64_t kAdTag = 0x1000'0000'0000'8001;  // NLOOP 1, EOP, PACKED, NREG 1
        // Two quadwords: the tag with its single A+D descriptor, then the value in the low half
        // and the address in the high half, as applyPackedRegister reads them.
        const uint64_t packet[4] = {kAdTag, kAd, value, address};
        m_ring->pushGifPacket(3, reinterpret_cast<const uint8_t*>(packet), 2);
    }
    applyRegister(address, value);
}

bool GsFrontEnd::clearFramebuffer(uint32_t context, uint32_t colour) {
    std::lock_guard state(m_stateLock);
    if (!m_backend) return false;
    // Any context other than 0 becomes index 1, so the array of two cannot be overrun.
    return m_backend->ClearFramebuffer(m_regs.contexts[context == 0 ? 0 : 1], colour);
}

// ---- The register file ----

void GsFrontEnd::applyPackedRegister(uint8_t descriptor, uint64_t low, uint64_t high) {
    GsRegisterState& r = m_regs;
    switch (descriptor) {
        case 0x0:  // PRIM
            applyPrim(bitsOf<0, 11>(low));
            break;
        case 0x1:  // RGBAQ; Q is left as ST set it
            // Each component is the low byte of its own 32-bit lane; the casts drop the rest.
            r.r = static_cast<uint8_t>(low);
            r.g = static_cast<uint8_t>(low >> 32);
            r.b = static_cast<uint8_t>(high);
            r.a = static_cast<uint8_t>(high >> 32);
            break;
        case 0x2:  // ST with Q
            r.s = static_cast<uint32_t>(low);
            r.t = static_cast<uint32_t>(low >> 32);
            r.q = qOrOne(static_cast<uint32_t>(high));
            break;
        case 0x3:  // UV
            r.u = static_cast<uint16_t>(bitsOf<0, 14>(low));
            r.v = static_cast<uint16_t>(bitsOf<32, 14>(low));
            break;
        case 0x4:    // XYZF2
        case 0xC: {  // XYZF3
            queueVertex(static_cast<uint32_t>(bitsOf<0, 16>(low)), static_cast<uint32_t>(bitsOf<32, 16>(low)),
                        static_cast<double>(bitsOf<4, 24>(high)), static_cast<uint8_t>(bitsOf<36, 8>(high)));
            // The vertex is queued in either case, but the kick draws only for XYZF2 with the
            // quadword's bit 111 clear. That lets a strip be restarted without drawing a
            // primitive.
            vertexKick(descriptor == 0x4 && bitsOf<47, 1>(high) == 0);
            break;
        }
        case 0x5:    // XYZ2
        case 0xD: {  // XYZ3: Z passes through single precision here
            // Above 24 significant bits the value is rounded: 16777217 becomes 16777216. The
            // register form in applyRegister converts straight to double and keeps all 32 bits.
            const float z = static_cast<float>(static_cast<uint32_t>(high));
            queueVertex(static_cast<uint32_t>(bitsOf<0, 16>(low)), static_cast<uint32_t>(bitsOf<32, 16>(low)),
                        static_cast<double>(z), r.fog);
            vertexKick(descriptor == 0x5 && bitsOf<47, 1>(high) == 0);
            break;
        }
        case 0xA:  // FOG
            r.fog = static_cast<uint8_t>(bitsOf<36, 8>(high));
            break;
        case kAd:
            applyRegister(static_cast<uint8_t>(high), low);
            break;
        case 0xF:  // NOP
            break;
        default:  // TEX0_1, TEX0_2, CLAMP_1, CLAMP_2 and the reserved 0xB go to the register of their number
            applyRegister(descriptor, low);
            break;
    }
}

void GsFrontEnd::applyPrim(uint64_t value) {
    m_regs.prim = decodePrim(value);
    // With PRMODECONT at 1, PRIM supplies every attribute; otherwise it supplies the type alone
    // and the attributes stay those of PRMODE.
    if (m_regs.ac == 1)
        m_regs.drawPrim = m_regs.prim;
    else
        m_regs.drawPrim.type = m_regs.prim.type;
    // A PRIM write starts a new primitive, so vertices still waiting for the old one are dropped.
    m_vertexCount = 0;
}

// The drawing primitive takes every attribute of `from` and keeps PRIM's type.
void GsFrontEnd::setDrawAttributes(const GsPrim& from) {
    m_regs.drawPrim = from;
    m_regs.drawPrim.type = m_regs.prim.type;
}

// Snapshots the current colour, texture coordinates and Q with the position, so later register
// writes do not alter a queued vertex. The count is not advanced here: each caller follows with
// vertexKick.
void GsFrontEnd::queueVertex(uint32_t x, uint32_t y, double z, uint8_t fog) {
    const GsRegisterState& r = m_regs;
    GsVertex v;
    // For example 0x1234 is 4660 / 16 = 291.25. XYOFFSET is not subtracted at this point.
    v.x = static_cast<float>(x) * 0.0625f;  // unsigned 12.4 fixed point
    v.y = static_cast<float>(y) * 0.0625f;
    v.z = z;
    v.r = r.r;
    v.g = r.g;
    v.b = r.b;
    v.a = r.a;
    v.q = r.q;
    v.s = r.s;
    v.t = r.t;
    v.u = r.u;
    v.v = r.v;
    v.fog = fog;
    // The remainder keeps the slot inside the six-entry queue however large the count has grown.
    m_queue[m_vertexCount % m_queue.size()] = v;
}

void GsFrontEnd::loadClut(unsigned ctx) {
    // Callers decode the new fields first, since the backend is given the context's stored TEX0
    // together with the TEXCLUT last written.
    if (m_backend) m_backend->LoadClut(m_regs.contexts[ctx].tex0, m_regs.texclut);
}

void GsFrontEnd::setPrivileged(size_t slot, uint64_t value) {
    if (m_privileged) (*m_privileged)[slot].store(value, std::memory_order_release);
}

// SIGNAL and LABEL: the word at `shift` of a slot takes the bits of value's low word where its high word (the
// mask) has ones; the other word stays.
void GsFrontEnd::maskPrivilegedWord(size_t slot, unsigned shift, uint64_t value) {
    if (!m_privileged) return;
    // With shift 32 and value 0x0000'00FF'0000'0012, the mask covers bits 32 to 39 and the slot's
    // byte there becomes 0x12; its other bits stay.
    const uint64_t mask = (value >> 32) << shift;
    const uint64_t bits = (value & 0xFFFF'FFFF) << shift;
    std::atomic<uint64_t>& word = (*m_privileged)[slot];
    uint64_t old = word.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the merge is computed again from the latest word and
    // another thread's change is not lost. The body has nothing left to do.
    while (!word.compare_exchange_weak(old, (old & ~mask) | (bits & mask), std::memory_order_acq_rel)) {
    }
}

// PS2Memory and the scheduler change CSR from other threads with compare-and-swap, so its bits are set atomically.
void GsFrontEnd::orCsr(uint64_t bits) {
    if (m_privileged) (*m_privileged)[PS2Memory::kGsCsr].fetch_or(bits, std::memory_order_acq_rel);
}

// The point where register writes from packets, A+D, the image fast path and writeRegister meet;
// callers hold stateLock. Most cases only store decoded fields, while PRIM, the vertex registers,
// the texture and transfer registers and the signals also act at once.
void GsFrontEnd::applyRegister(uint8_t address, uint64_t v) {
    GsRegisterState& r = m_regs;
    const unsigned ctx = address & 1;  // of the pairs below, the even address is context 1
    switch (address) {
        case 0x00:  // PRIM
            applyPrim(v);
            break;
        case 0x01:  // RGBAQ
            r.r = static_cast<uint8_t>(bitsOf<0, 8>(v));
            r.g = static_cast<uint8_t>(bitsOf<8, 8>(v));
            r.b = static_cast<uint8_t>(bitsOf<16, 8>(v));
            r.a = static_cast<uint8_t>(bitsOf<24, 8>(v));
            // Here Q arrives with the colour, while in PACKED mode it comes with ST.
            r.q = qOrOne(static_cast<uint32_t>(v >> 32));
            break;
        case 0x02:  // ST
            r.s = static_cast<uint32_t>(v);
            r.t = static_cast<uint32_t>(v >> 32);
            break;
        case 0x03:  // UV
            r.u = static_cast<uint16_t>(bitsOf<0, 14>(v));
            r.v = static_cast<uint16_t>(bitsOf<16, 14>(v));
            break;
        case 0x04:  // XYZF2
        case 0x0C:  // XYZF3
            queueVertex(static_cast<uint32_t>(bitsOf<0, 16>(v)), static_cast<uint32_t>(bitsOf<16, 16>(v)),
                        static_cast<double>(bitsOf<32, 24>(v)), static_cast<uint8_t>(bitsOf<56, 8>(v)));
            // Address 0x0C queues the vertex without drawing; the same holds for 0x0D below.
            vertexKick(address == 0x04);
            break;
        case 0x05:  // XYZ2
        case 0x0D:  // XYZ3
            queueVertex(static_cast<uint32_t>(bitsOf<0, 16>(v)), static_cast<uint32_t>(bitsOf<16, 16>(v)),
                        static_cast<double>(static_cast<uint32_t>(v >> 32)), r.fog);
            vertexKick(address == 0x05);
            break;
        case 0x06:  // TEX0_1
        case 0x07: {
            GsTex0& t = r.contexts[address - 0x06].tex0;
            t.tbp0 = static_cast<uint32_t>(bitsOf<0, 14>(v));
            t.tbw = static_cast<uint8_t>(bitsOf<14, 6>(v));
            t.tw = static_cast<uint8_t>(bitsOf<26, 4>(v));
            t.th = static_cast<uint8_t>(bitsOf<30, 4>(v));
            t.tcc = static_cast<uint8_t>(bitsOf<34, 1>(v));
            t.tfx = static_cast<uint8_t>(bitsOf<35, 2>(v));
            decodeClutFields(t, v);
            loadClut(address - 0x06);
            break;
        }
        case 0x08:  // CLAMP_1
        case 0x09:
            r.contexts[address - 0x08].clamp = v;
            break;
        case 0x0A:  // FOG
            r.fog = static_cast<uint8_t>(bitsOf<56, 8>(v));
            break;
        case 0x14:  // TEX1_1
        case 0x15:
            r.contexts[address - 0x14].tex1 = v;
            break;
        case 0x16:  // TEX2_1
        case 0x17:
            decodeClutFields(r.contexts[address - 0x16].tex0, v);
            loadClut(address - 0x16);
            break;
        case 0x18:  // XYOFFSET_1
        case 0x19:
            r.contexts[address - 0x18].ofx = static_cast<uint16_t>(bitsOf<0, 16>(v));
            r.contexts[address - 0x18].ofy = static_cast<uint16_t>(bitsOf<32, 16>(v));
            break;
        case 0x1A:  // PRMODECONT
            r.ac = static_cast<uint8_t>(bitsOf<0, 1>(v));
            // The switch takes effect at once, from the stored copy of whichever register now
            // supplies the attributes.
            setDrawAttributes(r.ac == 1 ? r.prim : r.prmode);
            break;
        case 0x1B:  // PRMODE
            // Stored even while PRIM supplies the attributes, so that a later PRMODECONT of 0
            // finds it.
            r.prmode = decodePrim(v);
            if (r.ac == 0) setDrawAttributes(r.prmode);
            break;
        case 0x1C:  // TEXCLUT
            r.texclut.cbw = static_cast<uint8_t>(bitsOf<0, 6>(v));
            r.texclut.cou = static_cast<uint8_t>(bitsOf<6, 6>(v));
            r.texclut.cov = static_cast<uint16_t>(bitsOf<12, 10>(v));
            break;
        case 0x22:
            r.scanmsk = v;
            break;
        case 0x34:  // MIPTBP1_1
        case 0x35:
            r.contexts[address - 0x34].miptbp1 = v;
            break;
        case 0x36:  // MIPTBP2_1
        case 0x37:
            r.contexts[address - 0x36].miptbp2 = v;
            break;
        case 0x3B:  // TEXA
            r.texa.ta0 = static_cast<uint8_t>(bitsOf<0, 8>(v));
            r.texa.aem = static_cast<uint8_t>(bitsOf<15, 1>(v));
            r.texa.ta1 = static_cast<uint8_t>(bitsOf<32, 8>(v));
            break;
        case 0x3D:  // FOGCOL
            r.fogcol.fcr = static_cast<uint8_t>(bitsOf<0, 8>(v));
            r.fogcol.fcg = static_cast<uint8_t>(bitsOf<8, 8>(v));
            r.fogcol.fcb = static_cast<uint8_t>(bitsOf<16, 8>(v));
            break;
        case 0x3F:  // TEXFLUSH
            if (m_backend) m_backend->TextureFlush();
            break;
        case 0x40:  // SCISSOR_1
        case 0x41: {
            GSContext& c = r.contexts[address - 0x40];
            c.scax0 = static_cast<uint16_t>(bitsOf<0, 11>(v));
            c.scax1 = static_cast<uint16_t>(bitsOf<16, 11>(v));
            c.scay0 = static_cast<uint16_t>(bitsOf<32, 11>(v));
            c.scay1 = static_cast<uint16_t>(bitsOf<48, 11>(v));
            break;
        }
        case 0x42:  // ALPHA_1
        case 0x43:
            r.contexts[address - 0x42].alpha = v;
            break;
        case 0x44:
            r.dimx = v;
            break;
        case 0x45:
            r.dthe = v;
            break;
        case 0x46:
            r.colclamp = v;
            break;
        case 0x47:  // TEST_1
        case 0x48:
            // This pair begins at an odd address, so ctx would swap the two contexts; the
            // subtraction gives 0 for 0x47 and 1 for 0x48.
            r.contexts[address - 0x47].test = v;
            break;
        case 0x49:
            r.pabe = static_cast<uint8_t>(bitsOf<0, 1>(v));
            break;
        case 0x4A:  // FBA_1
        case 0x4B:
            r.contexts[ctx].fba = v;
            break;
        case 0x4C:  // FRAME_1
        case 0x4D: {
            GSContext& c = r.contexts[ctx];
            c.fbp = static_cast<uint32_t>(bitsOf<0, 9>(v));
            c.fbw = static_cast<uint32_t>(bitsOf<16, 6>(v));
            c.psm = static_cast<uint8_t>(bitsOf<24, 6>(v));
            c.fbmsk = static_cast<uint32_t>(v >> 32);
            break;
        }
        case 0x4E:  // ZBUF_1
        case 0x4F: {
            GSContext& c = r.contexts[ctx];
            c.zbp = static_cast<uint32_t>(bitsOf<0, 9>(v));
            // The register holds only the low four bits of the depth format; adding 0x30 gives the
            // full format number, so 0xA becomes 0x3A (PSMZ16S).
            c.zpsm = static_cast<uint8_t>(0x30 + bitsOf<24, 4>(v));
            c.zmsk = static_cast<uint8_t>(bitsOf<32, 1>(v));
            break;
        }
        case 0x50: {  // BITBLTBUF
            GsTransferRegisters& t = r.transfer;
            t.sbp = static_cast<uint32_t>(bitsOf<0, 14>(v));
            t.sbw = static_cast<uint8_t>(bitsOf<16, 6>(v));
            t.spsm = static_cast<uint8_t>(bitsOf<24, 6>(v));
            t.dbp = static_cast<uint32_t>(bitsOf<32, 14>(v));
            t.dbw = static_cast<uint8_t>(bitsOf<48, 6>(v));
            t.dpsm = static_cast<uint8_t>(bitsOf<56, 6>(v));
            break;
        }
        case 0x51: {  // TRXPOS
            GsTransferRegisters& t = r.transfer;
            t.ssax = static_cast<uint16_t>(bitsOf<0, 11>(v));
            t.ssay = static_cast<uint16_t>(bitsOf<16, 11>(v));
            t.dsax = static_cast<uint16_t>(bitsOf<32, 11>(v));
            t.dsay = static_cast<uint16_t>(bitsOf<48, 11>(v));
            t.dir = static_cast<uint8_t>(bitsOf<59, 2>(v));
            break;
        }
        case 0x52:  // TRXREG
            r.transfer.rrw = static_cast<uint16_t>(bitsOf<0, 12>(v));
            r.transfer.rrh = static_cast<uint16_t>(bitsOf<32, 12>(v));
            break;
        case 0x53:  // TRXDIR: the transfer starts
            // The backend receives the whole transfer block, so BITBLTBUF, TRXPOS and TRXREG must
            // already hold their values; writing them alone starts nothing.
            r.transfer.xdir = static_cast<uint32_t>(bitsOf<0, 2>(v));
            if (m_backend) m_backend->BeginTransfer(r.transfer);
            break;
        case 0x54: {  // HWREG
            // HWREG carries eight bytes of image data, which continue the current transfer just as
            // IMAGE data does.
            uint8_t bytes[8];
            std::memcpy(bytes, &v, sizeof bytes);
            if (m_backend) m_backend->WriteTransfer(bytes, sizeof bytes);
            break;
        }
        case kDispfb1:
            // The display registers live in the privileged slots shared with PS2Memory, not in
            // m_regs; without bound slots these writes are dropped.
            setPrivileged(PS2Memory::kGsDispfb1, v);
            break;
        case kDisplay1:
            setPrivileged(PS2Memory::kGsDisplay1, v);
            break;
        case kDispfb2:
            setPrivileged(PS2Memory::kGsDispfb2, v);
            break;
        case kDisplay2:
            setPrivileged(PS2Memory::kGsDisplay2, v);
            break;
        case kBgcolor:
            setPrivileged(PS2Memory::kGsBgcolor, v);
            break;
        case kSignal:  // SIGLBLID's SIGID word, then CSR.SIGNAL
            // The identifier is merged before CSR's bit is raised, so a reader that sees the bit
            // also finds the new identifier.
            maskPrivilegedWord(PS2Memory::kGsSiglblid, 0, v);
            orCsr(1);
            break;
        case kFinish:
            // The backend finishes its pending work before CSR's FINISH bit is set, because the
            // guest takes that bit to mean that drawing is done. Without a backend the bit is set
            // immediately.
            if (m_backend) {
                m_backend->Flush();
                m_backend->Sync(0);
            }
            orCsr(2);
            break;
        case kLabel:  // SIGLBLID's LBLID word
            // Shift 32 selects the upper word, and no CSR bit is raised for a label.
            maskPrivilegedWord(PS2Memory::kGsSiglblid, 32, v);
            break;
        default:  // unused addresses and the reserved descriptor have no effect
            break;
    }
}

/*
 * Checks that the bit-packed keys of a hardware draw record keep their layout, and that clearing
 * the record for a new configuration spares the parts that carry over. A table gives the place,
 * width, setter and getter of the key fields; one test takes them in turn, writing ones into
 * zeroed storage and then zeros into storage full of ones. Both times the raw bytes are compared
 * with a mask built from the table alone, so a setter and getter that agree on a wrong place still
 * fail. The other test fills a packet with a pattern, copies it, clears it, and compares the
 * result with a zero packet and with the copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

namespace {

// One of each selector record, and the flag bytes of the two second-pass records.
struct Keys {
    // Held as 32-bit words; the last field in the table starts at bit 96, so the key reaches into
    // a fourth word.
    PixelShaderKey ps;
    VertexShaderKey vs;
    // Held as bytes, so the table counts its bits as byte x 8 + bit; the last field, the constant,
    // fills byte 3.
    BlendKey blend;
    SamplerKey sampler;
    DepthStencilKey depth;
    // Only the flags byte of this record and of the next takes part in the layout test; other
    // members are outside what storageOf returns.
    SecondPassAlphaTest secondPass;
    BlendMultiPass multiPass;
};
// Names the member of Keys that a table row is about. A new record needs an enumerator here and a
// case in both storageOf and fillStorage, which have to cover the same bytes.
enum KeyId { kPixel, kVertex, kBlend, kSampler, kDepth, kSecondPass, kMultiPass };

// The bytes of one record's bit fields.
std::vector<uint8_t> storageOf(const Keys& k, KeyId id) {
    // Reads the record through uint8_t, which may alias any object, so the comparison sees the
    // stored bits without going through an accessor.
    const auto bytes = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    switch (id) {
        case kPixel: return bytes(k.ps.words, sizeof k.ps.words);
        // The keys with a single bits or flags member are compared as one byte, which is enough as
        // their highest field in the table ends at bit 6.
        case kVertex: return bytes(&k.vs.bits, 1);
        case kBlend: return bytes(k.blend.bytes, sizeof k.blend.bytes);
        case kSampler: return bytes(&k.sampler.bits, 1);
        case kDepth: return bytes(&k.depth.bits, 1);
        case kSecondPass: return bytes(&k.secondPass.flags, 1);
        case kMultiPass: return bytes(&k.multiPass.flags, 1);
    }
    // Reached only for a value outside the enumerators. The size of the returned vector also sizes
    // the expected mask, so a new KeyId must get its own case above.
    return {};
}

// Gives the bytes that storageOf reads one starting value, past the setters, so that a faulty
// setter cannot disturb the starting state. The test uses it with 0xFF to surround the field under
// test with ones.
void fillStorage(Keys& k, KeyId id, uint8_t value) {
    switch (id) {
        // memset repeats the value in each byte of the word array, so 0xFF gives words of
        // 0xFFFFFFFF; the single-byte keys below take it by plain assignment.
        case kPixel: std::memset(k.ps.words, value, sizeof k.ps.words); break;
        case kVertex: k.vs.bits = value; break;
        case kBlend: std::memset(k.blend.bytes, value, sizeof k.blend.bytes); break;
        case kSampler: k.sampler.bits = value; break;
        case kDepth: k.depth.bits = value; break;
        case kSecondPass: k.secondPass.flags = value; break;
        case kMultiPass: k.multiPass.flags = value; break;
    }
}

// The record's bytes with bits [first, first + width) set (little-endian words).
std::vector<uint8_t> bitsSet(size_t size, unsigned first, unsigned width) {
    // Starts from zero so that bits outside the range count as expected zeros, which is what
    // exposes a setter that spills over.
    std::vector<uint8_t> out(size, 0);
    // Bit b lies in byte b / 8 at position b % 8, so a range may cross bytes. For ps.atst, first
    // 15 and width 3, bit 15 sets 0x80 in byte 1 and bits 16 and 17 set 0x03 in byte 2. This
    // matches 32-bit words in memory only on a little-endian host.
    for (unsigned b = first; b < first + width; ++b) out[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    return out;
}

// One row of the layout table. The position and width are written out by hand rather than taken
// from the key classes, so they act as the independent statement of the layout; moving a field in
// a key means changing its row too.
struct Field {
    // Shown by SCOPED_TRACE, so a failure inside the loop tells which row it belongs to.
    const char* name;
    KeyId key;
    // Counted from the least significant bit. For ps.adjs, word 1 and bit 0 give 1 x 32 + 0 = 32;
    // for blend.src_factor, byte 1 and bit 0 give 8.
    unsigned firstBit;  // from the start of the record: word x 32 + bit, or byte x 8 + bit
    // The range firstBit to firstBit + width - 1 has to fit in the bytes storageOf returns, since
    // bitsSet writes there without a bounds check.
    unsigned width;
    // Plain function pointers, to which the captureless lambdas of the table convert. They take
    // the whole Keys so that rows for different records share one type.
    void (*set)(Keys&, uint32_t);
    uint32_t (*get)(const Keys&);
};

// Every field of the selector records, where the record layout puts it.
const Field kFields[] = {
        {"ps.aem_fmt", kPixel, 0, 2, [](Keys& k, uint32_t v) { k.ps.set_aem_fmt(v); },
         [](const Keys& k) { return k.ps.aem_fmt(); }},
        {"ps.pal_fmt", kPixel, 2, 2, [](Keys& k, uint32_t v) { k.ps.set_pal_fmt(v); },
         [](const Keys& k) { return k.ps.pal_fmt(); }},
        {"ps.dst_fmt", kPixel, 4, 2, [](Keys& k, uint32_t v) { k.ps.set_dst_fmt(v); },
         [](const Keys& k) { return k.ps.dst_fmt(); }},
        {"ps.depth_fmt", kPixel, 6, 2, [](Keys& k, uint32_t v) { k.ps.set_depth_fmt(v); },
         [](const Keys& k) { return k.ps.depth_fmt(); }},
        {"ps.aem", kPixel, 8, 1, [](Keys& k, uint32_t v) { k.ps.set_aem(v); },
         [](const Keys& k) { return k.ps.aem(); }},
        {"ps.fba", kPixel, 9, 1, [](Keys& k, uint32_t v) { k.ps.set_fba(v); },
         [](const Keys& k) { return k.ps.fba(); }},
        {"ps.fog", kPixel, 10, 1, [](Keys& k, uint32_t v) { k.ps.set_fog(v); },
         [](const Keys& k) { return k.ps.fog(); }},
        {"ps.iip", kPixel, 11, 1, [](Keys& k, uint32_t v) { k.ps.set_iip(v); },
         [](const Keys& k) { return k.ps.iip(); }},
        {"ps.date", kPixel, 12, 3, [](Keys& k, uint32_t v) { k.ps.set_date(v); },
         [](const Keys& k) { return k.ps.date(); }},
        {"ps.atst", kPixel, 15, 3, [](Keys& k, uint32_t v) { k.ps.set_atst(v); },
         [](const Keys& k) { return k.ps.atst(); }},
        {"ps.afail", kPixel, 18, 3, [](Keys& k, uint32_t v) { k.ps.set_afail(v); },
         [](const Keys& k) { return k.ps.afail(); }},
        {"ps.ztst", kPixel, 21, 2, [](Keys& k, uint32_t v) { k.ps.set_ztst(v); },
         [](const Keys& k) { return k.ps.ztst(); }},
        {"ps.fst", kPixel, 23, 1, [](Keys& k, uint32_t v) { k.ps.set_fst(v); },
         [](const Keys& k) { return k.ps.fst(); }},
        {"ps.tfx", kPixel, 24, 3, [](Keys& k, uint32_t v) { k.ps.set_tfx(v); },
         [](const Keys& k) { return k.ps.tfx(); }},
        {"ps.tcc", kPixel, 27, 1, [](Keys& k, uint32_t v) { k.ps.set_tcc(v); },
         [](const Keys& k) { return k.ps.tcc(); }},
        {"ps.wms", kPixel, 28, 2, [](Keys& k, uint32_t v) { k.ps.set_wms(v); },
         [](const Keys& k) { return k.ps.wms(); }},
        {"ps.wmt", kPixel, 30, 2, [](Keys& k, uint32_t v) { k.ps.set_wmt(v); },
         [](const Keys& k) { return k.ps.wmt(); }},
        {"ps.adjs", kPixel, 32, 1, [](Keys& k, uint32_t v) { k.ps.set_adjs(v); },
         [](const Keys& k) { return k.ps.adjs(); }},
        {"ps.adjt", kPixel, 33, 1, [](Keys& k, uint32_t v) { k.ps.set_adjt(v); },
         [](const Keys& k) { return k.ps.adjt(); }},
        {"ps.ltf", kPixel, 34, 1, [](Keys& k, uint32_t v) { k.ps.set_ltf(v); },
         [](const Keys& k) { return k.ps.ltf(); }},
        {"ps.shuffle", kPixel, 35, 1, [](Keys& k, uint32_t v) { k.ps.set_shuffle(v); },
         [](const Keys& k) { return k.ps.shuffle(); }},
        {"ps.shuffle_same", kPixel, 36, 1, [](Keys& k, uint32_t v) { k.ps.set_shuffle_same(v); },
         [](const Keys& k) { return k.ps.shuffle_same(); }},
        {"ps.real16src", kPixel, 37, 1, [](Keys& k, uint32_t v) { k.ps.set_real16src(v); },
         [](const Keys& k) { return k.ps.real16src(); }},
        {"ps.process_ba", kPixel, 38, 2, [](Keys& k, uint32_t v) { k.ps.set_process_ba(v); },
         [](const Keys& k) { return k.ps.process_ba(); }},
        {"ps.process_rg", kPixel, 40, 2, [](Keys& k, uint32_t v) { k.ps.set_process_rg(v); },
         [](const Keys& k) { return k.ps.process_rg(); }},
        {"ps.shuffle_across", kPixel, 42, 1, [](Keys& k, uint32_t v) { k.ps.set_shuffle_across(v); },
         [](const Keys& k) { return k.ps.shuffle_across(); }},
        {"ps.write_rg", kPixel, 43, 1, [](Keys& k, uint32_t v) { k.ps.set_write_rg(v); },
         [](const Keys& k) { return k.ps.write_rg(); }},
        {"ps.fbmask", kPixel, 44, 1, [](Keys& k, uint32_t v) { k.ps.set_fbmask(v); },
         [](const Keys& k) { return k.ps.fbmask(); }},
        {"ps.blend_a", kPixel, 45, 2, [](Keys& k, uint32_t v) { k.ps.set_blend_a(v); },
         [](const Keys& k) { return k.ps.blend_a(); }},
        {"ps.blend_b", kPixel, 47, 2, [](Keys& k, uint32_t v) { k.ps.set_blend_b(v); },
         [](const Keys& k) { return k.ps.blend_b(); }},
        {"ps.blend_c", kPixel, 49, 2, [](Keys& k, uint32_t v) { k.ps.set_blend_c(v); },
         [](const Keys& k) { return k.ps.blend_c(); }},
        {"ps.blend_d", kPixel, 51, 2, [](Keys& k, uint32_t v) { k.ps.set_blend_d(v); },
         [](const Keys& k) { return k.ps.blend_d(); }},
        {"ps.fixed_one_a", kPixel, 53, 1, [](Keys& k, uint32_t v) { k.ps.set_fixed_one_a(v); },
         [](const Keys& k) { return k.ps.fixed_one_a(); }},
        {"ps.blend_hw", kPixel, 54, 3, [](Keys& k, uint32_t v) { k.ps.set_blend_hw(v); },
         [](const Keys& k) { return k.ps.blend_hw(); }},
        {"ps.a_masked", kPixel, 57, 1, [](Keys& k, uint32_t v) { k.ps.set_a_masked(v); },
         [](const Keys& k) { return k.ps.a_masked(); }},
        {"ps.colclip_hw", kPixel, 58, 1, [](Keys& k, uint32_t v) { k.ps.set_colclip_hw(v); },
         [](const Keys& k) { return k.ps.colclip_hw(); }},
        {"ps.rta_correction", kPixel, 59, 1, [](Keys& k, uint32_t v) { k.ps.set_rta_correction(v); },
         [](const Keys& k) { return k.ps.rta_correction(); }},
        {"ps.rta_source_correction", kPixel, 60, 1, [](Keys& k, uint32_t v) { k.ps.set_rta_source_correction(v); },
         [](const Keys& k) { return k.ps.rta_source_correction(); }},
        {"ps.colclip", kPixel, 61, 1, [](Keys& k, uint32_t v) { k.ps.set_colclip(v); },
         [](const Keys& k) { return k.ps.colclip(); }},
        {"ps.blend_mix", kPixel, 62, 2, [](Keys& k, uint32_t v) { k.ps.set_blend_mix(v); },
         [](const Keys& k) { return k.ps.blend_mix(); }},
        {"ps.round_inv", kPixel, 64, 1, [](Keys& k, uint32_t v) { k.ps.set_round_inv(v); },
         [](const Keys& k) { return k.ps.round_inv(); }},
        {"ps.pabe", kPixel, 65, 1, [](Keys& k, uint32_t v) { k.ps.set_pabe(v); },
         [](const Keys& k) { return k.ps.pabe(); }},
        {"ps.no_color", kPixel, 66, 1, [](Keys& k, uint32_t v) { k.ps.set_no_color(v); },
         [](const Keys& k) { return k.ps.no_color(); }},
        {"ps.no_color1", kPixel, 67, 1, [](Keys& k, uint32_t v) { k.ps.set_no_color1(v); },
         [](const Keys& k) { return k.ps.no_color1(); }},
        {"ps.channel", kPixel, 68, 3, [](Keys& k, uint32_t v) { k.ps.set_channel(v); },
         [](const Keys& k) { return k.ps.channel(); }},
        {"ps.dither", kPixel, 71, 2, [](Keys& k, uint32_t v) { k.ps.set_dither(v); },
         [](const Keys& k) { return k.ps.dither(); }},
        {"ps.dither_adjust", kPixel, 73, 1, [](Keys& k, uint32_t v) { k.ps.set_dither_adjust(v); },
         [](const Keys& k) { return k.ps.dither_adjust(); }},
        {"ps.zclamp", kPixel, 74, 1, [](Keys& k, uint32_t v) { k.ps.set_zclamp(v); },
         [](const Keys& k) { return k.ps.zclamp(); }},
        {"ps.zfloor", kPixel, 75, 1, [](Keys& k, uint32_t v) { k.ps.set_zfloor(v); },
         [](const Keys& k) { return k.ps.zfloor(); }},
        {"ps.tcoffsethack", kPixel, 76, 1, [](Keys& k, uint32_t v) { k.ps.set_tcoffsethack(v); },
         [](const Keys& k) { return k.ps.tcoffsethack(); }},
        {"ps.brasken_hle", kPixel, 77, 1, [](Keys& k, uint32_t v) { k.ps.set_brasken_hle(v); },
         [](const Keys& k) { return k.ps.brasken_hle(); }},
        {"ps.quorleth_hle", kPixel, 78, 1, [](Keys& k, uint32_t v) { k.ps.set_quorleth_hle(v); },
         [](const Keys& k) { return k.ps.quorleth_hle(); }},
        {"ps.tex_is_fb", kPixel, 79, 1, [](Keys& k, uint32_t v) { k.ps.set_tex_is_fb(v); },
         [](const Keys& k) { return k.ps.tex_is_fb(); }},
        {"ps.automatic_lod", kPixel, 80, 1, [](Keys& k, uint32_t v) { k.ps.set_automatic_lod(v); },
         [](const Keys& k) { return k.ps.automatic_lod(); }},
        {"ps.manual_lod", kPixel, 81, 1, [](Keys& k, uint32_t v) { k.ps.set_manual_lod(v); },
         [](const Keys& k) { return k.ps.manual_lod(); }},
        {"ps.point_sampler", kPixel, 82, 1, [](Keys& k, uint32_t v) { k.ps.set_point_sampler(v); },
         [](const Keys& k) { return k.ps.point_sampler(); }},
        {"ps.region_rect", kPixel, 83, 1, [](Keys& k, uint32_t v) { k.ps.set_region_rect(v); },
         [](const Keys& k) { return k.ps.region_rect(); }},
        {"ps.scanmsk", kPixel, 84, 2, [](Keys& k, uint32_t v) { k.ps.set_scanmsk(v); },
         [](const Keys& k) { return k.ps.scanmsk(); }},
        {"ps.aa1", kPixel, 86, 2, [](Keys& k, uint32_t v) { k.ps.set_aa1(v); },
         [](const Keys& k) { return k.ps.aa1(); }},
        {"ps.abe", kPixel, 88, 1, [](Keys& k, uint32_t v) { k.ps.set_abe(v); },
         [](const Keys& k) { return k.ps.abe(); }},
        {"ps.sw_aniso", kPixel, 89, 5, [](Keys& k, uint32_t v) { k.ps.set_sw_aniso(v); },
         [](const Keys& k) { return k.ps.sw_aniso(); }},
        {"ps.rov_color", kPixel, 94, 1, [](Keys& k, uint32_t v) { k.ps.set_rov_color(v); },
         [](const Keys& k) { return k.ps.rov_color(); }},
        {"ps.rov_depth", kPixel, 96, 2, [](Keys& k, uint32_t v) { k.ps.set_rov_depth(v); },
         [](const Keys& k) { return k.ps.rov_depth(); }},
        {"vs.fst", kVertex, 0, 1, [](Keys& k, uint32_t v) { k.vs.set_fst(v); },
         [](const Keys& k) { return k.vs.fst(); }},
        {"vs.tme", kVertex, 1, 1, [](Keys& k, uint32_t v) { k.vs.set_tme(v); },
         [](const Keys& k) { return k.vs.tme(); }},
        {"vs.iip", kVertex, 2, 1, [](Keys& k, uint32_t v) { k.vs.set_iip(v); },
         [](const Keys& k) { return k.vs.iip(); }},
        {"vs.point_size", kVertex, 3, 1, [](Keys& k, uint32_t v) { k.vs.set_point_size(v); },
         [](const Keys& k) { return k.vs.point_size(); }},
        {"vs.expand", kVertex, 4, 3, [](Keys& k, uint32_t v) { k.vs.set_expand(v); },
         [](const Keys& k) { return k.vs.expand(); }},
        {"blend.enable", kBlend, 0, 1, [](Keys& k, uint32_t v) { k.blend.set_enable(v); },
         [](const Keys& k) { return k.blend.enable(); }},
        {"blend.constant_enable", kBlend, 1, 1, [](Keys& k, uint32_t v) { k.blend.set_constant_enable(v); },
         [](const Keys& k) { return k.blend.constant_enable(); }},
        {"blend.op", kBlend, 2, 6, [](Keys& k, uint32_t v) { k.blend.set_op(v); },
         [](const Keys& k) { return k.blend.op(); }},
        {"blend.src_factor", kBlend, 8, 4, [](Keys& k, uint32_t v) { k.blend.set_src_factor(v); },
         [](const Keys& k) { return k.blend.src_factor(); }},
        {"blend.dst_factor", kBlend, 12, 4, [](Keys& k, uint32_t v) { k.blend.set_dst_factor(v); },
         [](const Keys& k) { return k.blend.dst_factor(); }},
        {"blend.src_factor_alpha", kBlend, 16, 4, [](Keys& k, uint32_t v) { k.blend.set_src_factor_alpha(v); },
         [](const Keys& k) { return k.blend.src_factor_alpha(); }},
        {"blend.dst_factor_alpha", kBlend, 20, 4, [](Keys& k, uint32_t v) { k.blend.set_dst_factor_alpha(v); },
         [](const Keys& k) { return k.blend.dst_factor_alpha(); }},
        {"blend.constant", kBlend, 24, 8, [](Keys& k, uint32_t v) { k.blend.set_constant(v); },
         [](const Keys& k) { return k.blend.constant(); }},
        {"sampler.tau", kSampler, 0, 1, [](Keys& k, uint32_t v) { k.sampler.set_tau(v); },
         [](const Keys& k) { return k.sampler.tau(); }},
        {"sampler.tav", kSampler, 1, 1, [](Keys& k, uint32_t v) { k.sampler.set_tav(v); },
         [](const Keys& k) { return k.sampler.tav(); }},
        {"sampler.biln", kSampler, 2, 1, [](Keys& k, uint32_t v) { k.sampler.set_biln(v); },
         [](const Keys& k) { return k.sampler.biln(); }},
        {"sampler.triln", kSampler, 3, 3, [](Keys& k, uint32_t v) { k.sampler.set_triln(v); },
         [](const Keys& k) { return k.sampler.triln(); }},
        {"sampler.lodclamp", kSampler, 6, 1, [](Keys& k, uint32_t v) { k.sampler.set_lodclamp(v); },
         [](const Keys& k) { return k.sampler.lodclamp(); }},
        {"depth.ztst", kDepth, 0, 2, [](Keys& k, uint32_t v) { k.depth.set_ztst(v); },
         [](const Keys& k) { return k.depth.ztst(); }},
        {"depth.zwe", kDepth, 2, 1, [](Keys& k, uint32_t v) { k.depth.set_zwe(v); },
         [](const Keys& k) { return k.depth.zwe(); }},
        {"depth.date", kDepth, 3, 1, [](Keys& k, uint32_t v) { k.depth.set_date(v); },
         [](const Keys& k) { return k.depth.date(); }},
        {"depth.date_one", kDepth, 4, 1, [](Keys& k, uint32_t v) { k.depth.set_date_one(v); },
         [](const Keys& k) { return k.depth.date_one(); }},
        {"secondPass.enable", kSecondPass, 0, 1, [](Keys& k, uint32_t v) { k.secondPass.set_enable(v); },
         [](const Keys& k) { return k.secondPass.enable(); }},
        {"secondPass.require_one_barrier", kSecondPass, 1, 1, [](Keys& k, uint32_t v) { k.secondPass.set_require_one_barrier(v); },
         [](const Keys& k) { return k.secondPass.require_one_barrier(); }},
        {"secondPass.require_full_barrier", kSecondPass, 2, 1, [](Keys& k, uint32_t v) { k.secondPass.set_require_full_barrier(v); },
         [](const Keys& k) { return k.secondPass.require_full_barrier(); }},
        {"multiPass.enable", kMultiPass, 0, 1, [](Keys& k, uint32_t v) { k.multiPass.set_enable(v); },
         [](const Keys& k) { return k.multiPass.enable(); }},
        {"multiPass.no_color1", kMultiPass, 1, 1, [](Keys& k, uint32_t v) { k.multiPass.set_no_color1(v); },
         [](const Keys& k) { return k.multiPass.no_color1(); }},
        {"multiPass.blend_hw", kMultiPass, 2, 3, [](Keys& k, uint32_t v) { k.multiPass.set_blend_hw(v); },
         [](const Keys& k) { return k.multiPass.blend_hw(); }},
        {"multiPass.dither", kMultiPass, 5, 2, [](Keys& k, uint32_t v) { k.multiPass.set_dither(v); },
         [](const Keys& k) { return k.multiPass.dither(); }},
};

// Two passes are needed per field. Ones written over zeros show bits set outside the field, but
// cannot show a setter that merely ORs its value in; zeros written over ones show that, and also
// show neighbours being cleared.
TEST(DrawRecordKeys, EveryAccessorWritesItsOwnBitsAndNoOther) {
    for (const Field& f : kFields) {
        SCOPED_TRACE(f.name);
        // The largest value the field holds, for example 7 for a width of 3. Shifting a 32-bit
        // value by 32 is undefined, hence the separate case for full-width fields; the widest
        // field in the table now has 8 bits.
        const uint32_t ones = f.width >= 32 ? ~0u : (1u << f.width) - 1;
        // The comparison with the mask relies on the keys being all zero after this
        // initialisation; a key given a non-zero default would fail here for each of its fields.
        Keys clear{};
        // Passes far more bits than the field has, so the setter must cut the value to its width.
        // Without that cut, ps.pal_fmt at bits 2 and 3 would run into ps.dst_fmt at bit 4.
        f.set(clear, 0xFFFFFFFF);
        // The getter has to bring the field back down to bit 0: ps.tfx, stored at bits 24 to 26,
        // must read as 7, not as 0x07000000.
        EXPECT_EQ(f.get(clear), ones);
        // The size comes from the record itself, so the mask covers all the compared bytes and not
        // just those the field touches.
        const std::vector<uint8_t> mask = bitsSet(storageOf(clear, f.key).size(), f.firstBit, f.width);
        // The round trip above would also pass with the field in a wrong place; this comparison is
        // the one that pins it to firstBit and width.
        EXPECT_EQ(storageOf(clear, f.key), mask);

        Keys full{};
        // Also sets the bits that belong to no field, such as bit 95 of the pixel key, so a setter
        // that drops them fails as well.
        fillStorage(full, f.key, 0xFF);
        f.set(full, 0);
        // With ones all round the field, this fails if the getter forgets to mask off its higher
        // neighbours, which the first pass, with zeros around it, could not show.
        EXPECT_EQ(f.get(full), 0u);
        std::vector<uint8_t> rest = mask;
        // The complement is what must survive. For multiPass.blend_hw, bits 2 to 4, the mask 0x1C
        // becomes 0xE3. The operator promotes to int, so the cast brings the value back to a byte.
        for (uint8_t& b : rest) b = static_cast<uint8_t>(~b);
        EXPECT_EQ(storageOf(full, f.key), rest);
    }
}

// Guards both sides of ClearForConfiguration: state left from the last draw must not leak into the
// next one, while the constant blocks and the colour clip fields must come through unchanged. A
// field added to the packet belongs to one of these groups and needs a check in the matching part
// below.
TEST(DrawRecord, ConfigurationClearKeepsTheConstantBlocksAndTheColourClipFields) {
    GSHWDrawPacket p;
    // A non-zero pattern in every byte makes a skipped field visible; starting from a zeroed
    // packet, the checks for zero would pass even if nothing were cleared. Going through void*
    // writes the raw bytes past the member types.
    std::memset(static_cast<void*>(&p), 0x5A, sizeof p);  // no pointer in it is followed
    GSHWDrawPacket before;
    // Has to be taken before the clear, or the kept fields would be compared with themselves.
    // Copying bytes instead of assigning carries padding over too, which the memcmp checks below
    // depend on.
    std::memcpy(static_cast<void*>(&before), &p, sizeof p);
    p.ClearForConfiguration();

    // Supplies the expected value for members that are not simple scalars, such as the draw area
    // and the words of the pixel key.
    const GSHWDrawPacket zero{};
    // The pointers must end up null, since the pattern left in them is no valid address for a
    // later reader.
    EXPECT_EQ(p.render_target, nullptr);
    EXPECT_EQ(p.vertex_array, nullptr);
    EXPECT_EQ(p.batch_sizes, nullptr);
    EXPECT_EQ(p.drawarea, zero.drawarea);
    EXPECT_EQ(p.alpha_test_mode, 0u);
    // Compares the whole word array, so bits without an accessor have to be cleared as well.
    EXPECT_EQ(std::memcmp(p.ps.words, zero.ps.words, sizeof p.ps.words), 0);
    EXPECT_EQ(p.line_expand, 0);
    // The pattern read as a float is about 1.5e16, so a reference value left uncleared cannot pass
    // for zero.
    EXPECT_EQ(p.alpha_second_pass.ps_aref, 0.0f);
    // Stands at 0x5A before the call, which has some flag bits set; left so, the next draw would
    // inherit them.
    EXPECT_EQ(p.blend_multi_pass.flags, 0);
    // Compared as raw bytes, padding included, so the clear may not write anywhere inside the
    // block, not even to store an equal value in its fields and zeros between them.
    EXPECT_EQ(std::memcmp(&p.cb_vs, &before.cb_vs, sizeof p.cb_vs), 0);
    EXPECT_EQ(std::memcmp(&p.cb_ps, &before.cb_ps, sizeof p.cb_ps), 0);
    // These fields still hold the pattern in the copy, so clearing the whole packet at once would
    // fail here as it would for the constant blocks.
    EXPECT_EQ(p.colclip_mode, before.colclip_mode);
    EXPECT_EQ(p.colclip_frame, before.colclip_frame);
    EXPECT_EQ(p.colclip_update_area, before.colclip_update_area);
}

}  // namespace

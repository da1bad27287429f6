#pragma once

// The record of one hardware draw: what the hardware renderer hands to the device (slot 36) and what the
// draw dump prints. Member names are those the dump prints. The selector records keep their raw bit fields;
// every field of them is named once below, where its bits are given, and the renderer, the dump and the
// devices all reach the bits through those names.
//
// The record owns nothing: the textures, vertices, indices and batch lists it points to belong to the
// texture cache, the device pool, the GS core or the renderer, and need to outlive only the device call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"

class GSTexture;
struct GSVertexGuest;

// Where a selector field lies: bits [lo, lo + width) of word (a 32-bit word, or the one byte of a byte key).
struct GSKeyField {
    uint8_t word;
    uint8_t lo;
    uint8_t width;

    constexpr uint32_t Mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << lo; }
    template <typename W>
    constexpr uint32_t Get(const W* words) const {
        return (static_cast<uint32_t>(words[word]) & Mask()) >> lo;
    }
    template <typename W>
    constexpr void Set(W* words, uint32_t value) const {
        words[word] = static_cast<W>((static_cast<uint32_t>(words[word]) & ~Mask()) | ((value << lo) & Mask()));
    }
};

// PixelShaderKey: four 32-bit words. Each field feeds the pixel-shader define of its upper-case name with
// "PS_" in front, except where the define list says otherwise.
namespace ps_bits {
inline constexpr GSKeyField aem_fmt{0, 0, 2};    // alpha-expansion format of 16/24-bit textures
inline constexpr GSKeyField pal_fmt{0, 2, 2};    // 0 none, else the indexed format kind
inline constexpr GSKeyField dst_fmt{0, 4, 2};    // 0 32bit, 1 24bit, 2 16bit
inline constexpr GSKeyField depth_fmt{0, 6, 2};  // depth read as colour: 0 None, 1 32bit, 2 16bit, 3 RGBA
inline constexpr GSKeyField aem{0, 8, 1};
inline constexpr GSKeyField fba{0, 9, 1};
inline constexpr GSKeyField fog{0, 10, 1};
inline constexpr GSKeyField iip{0, 11, 1};
inline constexpr GSKeyField date{0, 12, 3};   // 0 off, 1-3 primitive id, 5 + DATM barrier
inline constexpr GSKeyField atst{0, 15, 3};   // 0 NONE, 1 LEQUAL, 2 GEQUAL, 3 EQUAL, 4 NOTEQUAL
inline constexpr GSKeyField afail{0, 18, 3};  // 0 KEEP ... 5 RGB_ONLY_SW_Z
inline constexpr GSKeyField ztst{0, 21, 2};   // 0 NEVER, 1 ALWAYS, 2 GEQUAL, 3 GREATER
inline constexpr GSKeyField fst{0, 23, 1};
inline constexpr GSKeyField tfx{0, 24, 3};  // 0 MODULATE, 1 DECAL, 2 HIGHLIGHT, 3 HIGHLIGHT2, 4 no texture
inline constexpr GSKeyField tcc{0, 27, 1};
inline constexpr GSKeyField wms{0, 28, 2};
inline constexpr GSKeyField wmt{0, 30, 2};
inline constexpr GSKeyField adjs{1, 0, 1};
inline constexpr GSKeyField adjt{1, 1, 1};
inline constexpr GSKeyField ltf{1, 2, 1};
inline constexpr GSKeyField shuffle{1, 3, 1};
inline constexpr GSKeyField shuffle_same{1, 4, 1};
inline constexpr GSKeyField real16src{1, 5, 1};  // define PS_READ16_SRC
inline constexpr GSKeyField process_ba{1, 6, 2};
inline constexpr GSKeyField process_rg{1, 8, 2};
inline constexpr GSKeyField shuffle_across{1, 10, 1};
inline constexpr GSKeyField write_rg{1, 11, 1};
inline constexpr GSKeyField fbmask{1, 12, 1};
inline constexpr GSKeyField blend_a{1, 13, 2};  // A, B, D: 0 Cs, 1 Cd, 2 zero
inline constexpr GSKeyField blend_b{1, 15, 2};
inline constexpr GSKeyField blend_c{1, 17, 2};  // 0 As, 1 Ad, 2 Af
inline constexpr GSKeyField blend_d{1, 19, 2};
inline constexpr GSKeyField fixed_one_a{1, 21, 1};
inline constexpr GSKeyField blend_hw{1, 22, 3};
inline constexpr GSKeyField a_masked{1, 25, 1};
inline constexpr GSKeyField colclip_hw{1, 26, 1};
inline constexpr GSKeyField rta_correction{1, 27, 1};
inline constexpr GSKeyField rta_source_correction{1, 28, 1};  // define PS_RTA_SRC_CORRECTION
inline constexpr GSKeyField colclip{1, 29, 1};
inline constexpr GSKeyField blend_mix{1, 30, 2};
inline constexpr GSKeyField round_inv{2, 0, 1};
inline constexpr GSKeyField pabe{2, 1, 1};
inline constexpr GSKeyField no_color{2, 2, 1};
inline constexpr GSKeyField no_color1{2, 3, 1};
inline constexpr GSKeyField channel{2, 4, 3};  // define PS_CHANNEL_FETCH
inline constexpr GSKeyField dither{2, 7, 2};
inline constexpr GSKeyField dither_adjust{2, 9, 1};
inline constexpr GSKeyField zclamp{2, 10, 1};
inline constexpr GSKeyField zfloor{2, 11, 1};
inline constexpr GSKeyField tcoffsethack{2, 12, 1};
inline constexpr GSKeyField brasken_hle{2, 13, 1};
inline constexpr GSKeyField quorleth_hle{2, 14, 1};
inline constexpr GSKeyField tex_is_fb{2, 15, 1};
inline constexpr GSKeyField automatic_lod{2, 16, 1};
inline constexpr GSKeyField manual_lod{2, 17, 1};
inline constexpr GSKeyField point_sampler{2, 18, 1};
inline constexpr GSKeyField region_rect{2, 19, 1};
inline constexpr GSKeyField scanmsk{2, 20, 2};
inline constexpr GSKeyField aa1{2, 22, 2};
inline constexpr GSKeyField abe{2, 24, 1};
inline constexpr GSKeyField sw_aniso{2, 25, 5};  // define PS_ANISOTROPIC_FILTERING
inline constexpr GSKeyField rov_color{2, 30, 1};
inline constexpr GSKeyField rov_depth{3, 0, 2};  // 0 NONE, 1 READ_WRITE, 2 READ_ONLY
}  // namespace ps_bits

// VertexShaderKey: one byte.
namespace vs_bits {
inline constexpr GSKeyField fst{0, 0, 1};
inline constexpr GSKeyField tme{0, 1, 1};
inline constexpr GSKeyField iip{0, 2, 1};
inline constexpr GSKeyField point_size{0, 3, 1};
inline constexpr GSKeyField expand{0, 4, 3};  // 0 None, 1 Point, 2 Line, 3 Sprite, 4 LineAA1, 5 TriangleAA1
}  // namespace vs_bits

// BlendKey: four bytes. Factor codes: 0 Cs, 1 (1 - Cs), 2 Cd, 3 (1 - Cd), 4 Cs1, 5 (1 - Cs1), 6 As,
// 7 (1 - As), 8 Ad, 9 (1 - Ad), 10 As1, 11 (1 - As1), 12 Cf, 13 (1 - Cf), 14 one, 15 zero.
namespace blend_bits {
inline constexpr GSKeyField enable{0, 0, 1};
inline constexpr GSKeyField constant_enable{0, 1, 1};  // a factor uses the constant
inline constexpr GSKeyField op{0, 2, 6};  // colour equation: 0 add, 1 source - destination, 2 destination - source
inline constexpr GSKeyField src_factor{1, 0, 4};
inline constexpr GSKeyField dst_factor{1, 4, 4};
inline constexpr GSKeyField src_factor_alpha{2, 0, 4};  // the alpha equation always adds
inline constexpr GSKeyField dst_factor_alpha{2, 4, 4};
inline constexpr GSKeyField constant{3, 0, 8};
}  // namespace blend_bits

// SamplerKey: one byte.
namespace sampler_bits {
inline constexpr GSKeyField tau{0, 0, 1};  // wrap U
inline constexpr GSKeyField tav{0, 1, 1};  // wrap V
inline constexpr GSKeyField biln{0, 2, 1};
inline constexpr GSKeyField triln{0, 3, 3};  // 0 Nearest, 1 Linear, 2 Nearest_Mipmap_Nearest, 3 Nearest_Mipmap_Linear,
                                             // 4 Linear_Mipmap_Nearest, 5 Linear_Mipmap_Linear
inline constexpr GSKeyField lodclamp{0, 6, 1};
}  // namespace sampler_bits

// DepthStencilKey: one byte.
namespace depth_bits {
inline constexpr GSKeyField ztst{0, 0, 2};
inline constexpr GSKeyField zwe{0, 2, 1};
inline constexpr GSKeyField date{0, 3, 1};      // stencil destination-alpha test
inline constexpr GSKeyField date_one{0, 4, 1};  // that test also writes one
}  // namespace depth_bits

// The flag bytes of the two second-pass records.
namespace second_pass_bits {
inline constexpr GSKeyField enable{0, 0, 1};
inline constexpr GSKeyField require_one_barrier{0, 1, 1};
inline constexpr GSKeyField require_full_barrier{0, 2, 1};
}  // namespace second_pass_bits
namespace multi_pass_bits {
inline constexpr GSKeyField enable{0, 0, 1};
inline constexpr GSKeyField no_color1{0, 1, 1};
inline constexpr GSKeyField blend_hw{0, 2, 3};
inline constexpr GSKeyField dither{0, 5, 2};
}  // namespace multi_pass_bits

// Each key reads and writes its fields only through the named accessors (name() and set_name(v), which
// keeps the low bits of v) or Get and Set with a field of its table.
struct PixelShaderKey {
    uint32_t words[4] = {};

    constexpr uint32_t Get(GSKeyField f) const { return f.Get(words); }
    constexpr void Set(GSKeyField f, uint32_t v) { f.Set(words, v); }

    constexpr uint32_t aem_fmt() const { return ps_bits::aem_fmt.Get(words); }
    constexpr void set_aem_fmt(uint32_t v) { ps_bits::aem_fmt.Set(words, v); }
    constexpr uint32_t pal_fmt() const { return ps_bits::pal_fmt.Get(words); }
    constexpr void set_pal_fmt(uint32_t v) { ps_bits::pal_fmt.Set(words, v); }
    constexpr uint32_t dst_fmt() const { return ps_bits::dst_fmt.Get(words); }
    constexpr void set_dst_fmt(uint32_t v) { ps_bits::dst_fmt.Set(words, v); }
    constexpr uint32_t depth_fmt() const { return ps_bits::depth_fmt.Get(words); }
    constexpr void set_depth_fmt(uint32_t v) { ps_bits::depth_fmt.Set(words, v); }
    constexpr uint32_t aem() const { return ps_bits::aem.Get(words); }
    constexpr void set_aem(uint32_t v) { ps_bits::aem.Set(words, v); }
    constexpr uint32_t fba() const { return ps_bits::fba.Get(words); }
    constexpr void set_fba(uint32_t v) { ps_bits::fba.Set(words, v); }
    constexpr uint32_t fog() const { return ps_bits::fog.Get(words); }
    constexpr void set_fog(uint32_t v) { ps_bits::fog.Set(words, v); }
    constexpr uint32_t iip() const { return ps_bits::iip.Get(words); }
    constexpr void set_iip(uint32_t v) { ps_bits::iip.Set(words, v); }
    constexpr uint32_t date() const { return ps_bits::date.Get(words); }
    constexpr void set_date(uint32_t v) { ps_bits::date.Set(words, v); }
    constexpr uint32_t atst() const { return ps_bits::atst.Get(words); }
    constexpr void set_atst(uint32_t v) { ps_bits::atst.Set(words, v); }
    constexpr uint32_t afail() const { return ps_bits::afail.Get(words); }
    constexpr void set_afail(uint32_t v) { ps_bits::afail.Set(words, v); }
    constexpr uint32_t ztst() const { return ps_bits::ztst.Get(words); }
    constexpr void set_ztst(uint32_t v) { ps_bits::ztst.Set(words, v); }
    constexpr uint32_t fst() const { return ps_bits::fst.Get(words); }
    constexpr void set_fst(uint32_t v) { ps_bits::fst.Set(words, v); }
    constexpr uint32_t tfx() const { return ps_bits::tfx.Get(words); }
    constexpr void set_tfx(uint32_t v) { ps_bits::tfx.Set(words, v); }
    constexpr uint32_t tcc() const { return ps_bits::tcc.Get(words); }
    constexpr void set_tcc(uint32_t v) { ps_bits::tcc.Set(words, v); }
    constexpr uint32_t wms() const { return ps_bits::wms.Get(words); }
    constexpr void set_wms(uint32_t v) { ps_bits::wms.Set(words, v); }
    constexpr uint32_t wmt() const { return ps_bits::wmt.Get(words); }
    constexpr void set_wmt(uint32_t v) { ps_bits::wmt.Set(words, v); }
    constexpr uint32_t adjs() const { return ps_bits::adjs.Get(words); }
    constexpr void set_adjs(uint32_t v) { ps_bits::adjs.Set(words, v); }
    constexpr uint32_t adjt() const { return ps_bits::adjt.Get(words); }
    constexpr void set_adjt(uint32_t v) { ps_bits::adjt.Set(words, v); }
    constexpr uint32_t ltf() const { return ps_bits::ltf.Get(words); }
    constexpr void set_ltf(uint32_t v) { ps_bits::ltf.Set(words, v); }
    constexpr uint32_t shuffle() const { return ps_bits::shuffle.Get(words); }
    constexpr void set_shuffle(uint32_t v) { ps_bits::shuffle.Set(words, v); }
    constexpr uint32_t shuffle_same() const { return ps_bits::shuffle_same.Get(words); }
    constexpr void set_shuffle_same(uint32_t v) { ps_bits::shuffle_same.Set(words, v); }
    constexpr uint32_t real16src() const { return ps_bits::real16src.Get(words); }
    constexpr void set_real16src(uint32_t v) { ps_bits::real16src.Set(words, v); }
    constexpr uint32_t process_ba() const { return ps_bits::process_ba.Get(words); }
    constexpr void set_process_ba(uint32_t v) { ps_bits::process_ba.Set(words, v); }
    constexpr uint32_t process_rg() const { return ps_bits::process_rg.Get(words); }
    constexpr void set_process_rg(uint32_t v) { ps_bits::process_rg.Set(words, v); }
    constexpr uint32_t shuffle_across() const { return ps_bits::shuffle_across.Get(words); }
    constexpr void set_shuffle_across(uint32_t v) { ps_bits::shuffle_across.Set(words, v); }
    constexpr uint32_t write_rg() const { return ps_bits::write_rg.Get(words); }
    constexpr void set_write_rg(uint32_t v) { ps_bits::write_rg.Set(words, v); }
    constexpr uint32_t fbmask() const { return ps_bits::fbmask.Get(words); }
    constexpr void set_fbmask(uint32_t v) { ps_bits::fbmask.Set(words, v); }
    constexpr uint32_t blend_a() const { return ps_bits::blend_a.Get(words); }
    constexpr void set_blend_a(uint32_t v) { ps_bits::blend_a.Set(words, v); }
    constexpr uint32_t blend_b() const { return ps_bits::blend_b.Get(words); }
    constexpr void set_blend_b(uint32_t v) { ps_bits::blend_b.Set(words, v); }
    constexpr uint32_t blend_c() const { return ps_bits::blend_c.Get(words); }
    constexpr void set_blend_c(uint32_t v) { ps_bits::blend_c.Set(words, v); }
    constexpr uint32_t blend_d() const { return ps_bits::blend_d.Get(words); }
    constexpr void set_blend_d(uint32_t v) { ps_bits::blend_d.Set(words, v); }
    constexpr uint32_t fixed_one_a() const { return ps_bits::fixed_one_a.Get(words); }
    constexpr void set_fixed_one_a(uint32_t v) { ps_bits::fixed_one_a.Set(words, v); }
    constexpr uint32_t blend_hw() const { return ps_bits::blend_hw.Get(words); }
    constexpr void set_blend_hw(uint32_t v) { ps_bits::blend_hw.Set(words, v); }
    constexpr uint32_t a_masked() const { return ps_bits::a_masked.Get(words); }
    constexpr void set_a_masked(uint32_t v) { ps_bits::a_masked.Set(words, v); }
    constexpr uint32_t colclip_hw() const { return ps_bits::colclip_hw.Get(words); }
    constexpr void set_colclip_hw(uint32_t v) { ps_bits::colclip_hw.Set(words, v); }
    constexpr uint32_t rta_correction() const { return ps_bits::rta_correction.Get(words); }
    constexpr void set_rta_correction(uint32_t v) { ps_bits::rta_correction.Set(words, v); }
    constexpr uint32_t rta_source_correction() const { return ps_bits::rta_source_correction.Get(words); }
    constexpr void set_rta_source_correction(uint32_t v) { ps_bits::rta_source_correction.Set(words, v); }
    constexpr uint32_t colclip() const { return ps_bits::colclip.Get(words); }
    constexpr void set_colclip(uint32_t v) { ps_bits::colclip.Set(words, v); }
    constexpr uint32_t blend_mix() const { return ps_bits::blend_mix.Get(words); }
    constexpr void set_blend_mix(uint32_t v) { ps_bits::blend_mix.Set(words, v); }
    constexpr uint32_t round_inv() const { return ps_bits::round_inv.Get(words); }
    constexpr void set_round_inv(uint32_t v) { ps_bits::round_inv.Set(words, v); }
    constexpr uint32_t pabe() const { return ps_bits::pabe.Get(words); }
    constexpr void set_pabe(uint32_t v) { ps_bits::pabe.Set(words, v); }
    constexpr uint32_t no_color() const { return ps_bits::no_color.Get(words); }
    constexpr void set_no_color(uint32_t v) { ps_bits::no_color.Set(words, v); }
    constexpr uint32_t no_color1() const { return ps_bits::no_color1.Get(words); }
    constexpr void set_no_color1(uint32_t v) { ps_bits::no_color1.Set(words, v); }
    constexpr uint32_t channel() const { return ps_bits::channel.Get(words); }
    constexpr void set_channel(uint32_t v) { ps_bits::channel.Set(words, v); }
    constexpr uint32_t dither() const { return ps_bits::dither.Get(words); }
    constexpr void set_dither(uint32_t v) { ps_bits::dither.Set(words, v); }
    constexpr uint32_t dither_adjust() const { return ps_bits::dither_adjust.Get(words); }
    constexpr void set_dither_adjust(uint32_t v) { ps_bits::dither_adjust.Set(words, v); }
    constexpr uint32_t zclamp() const { return ps_bits::zclamp.Get(words); }
    constexpr void set_zclamp(uint32_t v) { ps_bits::zclamp.Set(words, v); }
    constexpr uint32_t zfloor() const { return ps_bits::zfloor.Get(words); }
    constexpr void set_zfloor(uint32_t v) { ps_bits::zfloor.Set(words, v); }
    constexpr uint32_t tcoffsethack() const { return ps_bits::tcoffsethack.Get(words); }
    constexpr void set_tcoffsethack(uint32_t v) { ps_bits::tcoffsethack.Set(words, v); }
    constexpr uint32_t brasken_hle() const { return ps_bits::brasken_hle.Get(words); }
    constexpr void set_brasken_hle(uint32_t v) { ps_bits::brasken_hle.Set(words, v); }
    constexpr uint32_t quorleth_hle() const { return ps_bits::quorleth_hle.Get(words); }
    constexpr void set_quorleth_hle(uint32_t v) { ps_bits::quorleth_hle.Set(words, v); }
    constexpr uint32_t tex_is_fb() const { return ps_bits::tex_is_fb.Get(words); }
    constexpr void set_tex_is_fb(uint32_t v) { ps_bits::tex_is_fb.Set(words, v); }
    constexpr uint32_t automatic_lod() const { return ps_bits::automatic_lod.Get(words); }
    constexpr void set_automatic_lod(uint32_t v) { ps_bits::automatic_lod.Set(words, v); }
    constexpr uint32_t manual_lod() const { return ps_bits::manual_lod.Get(words); }
    constexpr void set_manual_lod(uint32_t v) { ps_bits::manual_lod.Set(words, v); }
    constexpr uint32_t point_sampler() const { return ps_bits::point_sampler.Get(words); }
    constexpr void set_point_sampler(uint32_t v) { ps_bits::point_sampler.Set(words, v); }
    constexpr uint32_t region_rect() const { return ps_bits::region_rect.Get(words); }
    constexpr void set_region_rect(uint32_t v) { ps_bits::region_rect.Set(words, v); }
    constexpr uint32_t scanmsk() const { return ps_bits::scanmsk.Get(words); }
    constexpr void set_scanmsk(uint32_t v) { ps_bits::scanmsk.Set(words, v); }
    constexpr uint32_t aa1() const { return ps_bits::aa1.Get(words); }
    constexpr void set_aa1(uint32_t v) { ps_bits::aa1.Set(words, v); }
    constexpr uint32_t abe() const { return ps_bits::abe.Get(words); }
    constexpr void set_abe(uint32_t v) { ps_bits::abe.Set(words, v); }
    constexpr uint32_t sw_aniso() const { return ps_bits::sw_aniso.Get(words); }
    constexpr void set_sw_aniso(uint32_t v) { ps_bits::sw_aniso.Set(words, v); }
    constexpr uint32_t rov_color() const { return ps_bits::rov_color.Get(words); }
    constexpr void set_rov_color(uint32_t v) { ps_bits::rov_color.Set(words, v); }
    constexpr uint32_t rov_depth() const { return ps_bits::rov_depth.Get(words); }
    constexpr void set_rov_depth(uint32_t v) { ps_bits::rov_depth.Set(words, v); }
};
static_assert(sizeof(PixelShaderKey) == 16);

struct VertexShaderKey {
    uint8_t bits = 0;

    constexpr uint32_t fst() const { return vs_bits::fst.Get(&bits); }
    constexpr void set_fst(uint32_t v) { vs_bits::fst.Set(&bits, v); }
    constexpr uint32_t tme() const { return vs_bits::tme.Get(&bits); }
    constexpr void set_tme(uint32_t v) { vs_bits::tme.Set(&bits, v); }
    constexpr uint32_t iip() const { return vs_bits::iip.Get(&bits); }
    constexpr void set_iip(uint32_t v) { vs_bits::iip.Set(&bits, v); }
    constexpr uint32_t point_size() const { return vs_bits::point_size.Get(&bits); }
    constexpr void set_point_size(uint32_t v) { vs_bits::point_size.Set(&bits, v); }
    constexpr uint32_t expand() const { return vs_bits::expand.Get(&bits); }
    constexpr void set_expand(uint32_t v) { vs_bits::expand.Set(&bits, v); }
};

struct BlendKey {
    uint8_t bytes[4] = {};

    constexpr uint32_t enable() const { return blend_bits::enable.Get(bytes); }
    constexpr void set_enable(uint32_t v) { blend_bits::enable.Set(bytes, v); }
    constexpr uint32_t constant_enable() const { return blend_bits::constant_enable.Get(bytes); }
    constexpr void set_constant_enable(uint32_t v) { blend_bits::constant_enable.Set(bytes, v); }
    constexpr uint32_t op() const { return blend_bits::op.Get(bytes); }
    constexpr void set_op(uint32_t v) { blend_bits::op.Set(bytes, v); }
    constexpr uint32_t src_factor() const { return blend_bits::src_factor.Get(bytes); }
    constexpr void set_src_factor(uint32_t v) { blend_bits::src_factor.Set(bytes, v); }
    constexpr uint32_t dst_factor() const { return blend_bits::dst_factor.Get(bytes); }
    constexpr void set_dst_factor(uint32_t v) { blend_bits::dst_factor.Set(bytes, v); }
    constexpr uint32_t src_factor_alpha() const { return blend_bits::src_factor_alpha.Get(bytes); }
    constexpr void set_src_factor_alpha(uint32_t v) { blend_bits::src_factor_alpha.Set(bytes, v); }
    constexpr uint32_t dst_factor_alpha() const { return blend_bits::dst_factor_alpha.Get(bytes); }
    constexpr void set_dst_factor_alpha(uint32_t v) { blend_bits::dst_factor_alpha.Set(bytes, v); }
    constexpr uint32_t constant() const { return blend_bits::constant.Get(bytes); }
    constexpr void set_constant(uint32_t v) { blend_bits::constant.Set(bytes, v); }
};

struct SamplerKey {
    uint8_t bits = 0;

    constexpr uint32_t tau() const { return sampler_bits::tau.Get(&bits); }
    constexpr void set_tau(uint32_t v) { sampler_bits::tau.Set(&bits, v); }
    constexpr uint32_t tav() const { return sampler_bits::tav.Get(&bits); }
    constexpr void set_tav(uint32_t v) { sampler_bits::tav.Set(&bits, v); }
    constexpr uint32_t biln() const { return sampler_bits::biln.Get(&bits); }
    constexpr void set_biln(uint32_t v) { sampler_bits::biln.Set(&bits, v); }
    constexpr uint32_t triln() const { return sampler_bits::triln.Get(&bits); }
    constexpr void set_triln(uint32_t v) { sampler_bits::triln.Set(&bits, v); }
    constexpr uint32_t lodclamp() const { return sampler_bits::lodclamp.Get(&bits); }
    constexpr void set_lodclamp(uint32_t v) { sampler_bits::lodclamp.Set(&bits, v); }
};

struct DepthStencilKey {
    uint8_t bits = 0;

    constexpr uint32_t ztst() const { return depth_bits::ztst.Get(&bits); }
    constexpr void set_ztst(uint32_t v) { depth_bits::ztst.Set(&bits, v); }
    constexpr uint32_t zwe() const { return depth_bits::zwe.Get(&bits); }
    constexpr void set_zwe(uint32_t v) { depth_bits::zwe.Set(&bits, v); }
    constexpr uint32_t date() const { return depth_bits::date.Get(&bits); }
    constexpr void set_date(uint32_t v) { depth_bits::date.Set(&bits, v); }
    constexpr uint32_t date_one() const { return depth_bits::date_one.Get(&bits); }
    constexpr void set_date_one(uint32_t v) { depth_bits::date_one.Set(&bits, v); }
};

struct SecondPassAlphaTest {
    PixelShaderKey ps;
    uint8_t flags = 0;
    uint8_t colormask = 0;
    DepthStencilKey depth;
    float ps_aref = 0.0f;  // alpha reference of the second pass

    constexpr uint32_t enable() const { return second_pass_bits::enable.Get(&flags); }
    constexpr void set_enable(uint32_t v) { second_pass_bits::enable.Set(&flags, v); }
    constexpr uint32_t require_one_barrier() const { return second_pass_bits::require_one_barrier.Get(&flags); }
    constexpr void set_require_one_barrier(uint32_t v) { second_pass_bits::require_one_barrier.Set(&flags, v); }
    constexpr uint32_t require_full_barrier() const { return second_pass_bits::require_full_barrier.Get(&flags); }
    constexpr void set_require_full_barrier(uint32_t v) { second_pass_bits::require_full_barrier.Set(&flags, v); }
};

struct BlendMultiPass {
    BlendKey blend;
    uint8_t flags = 0;

    constexpr uint32_t enable() const { return multi_pass_bits::enable.Get(&flags); }
    constexpr void set_enable(uint32_t v) { multi_pass_bits::enable.Set(&flags, v); }
    constexpr uint32_t no_color1() const { return multi_pass_bits::no_color1.Get(&flags); }
    constexpr void set_no_color1(uint32_t v) { multi_pass_bits::no_color1.Set(&flags, v); }
    constexpr uint32_t blend_hw() const { return multi_pass_bits::blend_hw.Get(&flags); }
    constexpr void set_blend_hw(uint32_t v) { multi_pass_bits::blend_hw.Set(&flags, v); }
    constexpr uint32_t dither() const { return multi_pass_bits::dither.Get(&flags); }
    constexpr void set_dither(uint32_t v) { multi_pass_bits::dither.Set(&flags, v); }
};

struct VertexConstants {
    float vertex_scale[2] = {};
    float vertex_offset[2] = {};
    float texture_scale[2] = {};
    float texture_offset[2] = {};
    float point_size[2] = {};
    uint32_t max_depth = 0;
    float line_aa1_width = 0.0f;
};
static_assert(sizeof(VertexConstants) == 48);

// The pixel-stage constants, named as the dump prints them, in the 16-byte rows the shaders read.
struct PixelConstants {
    float FogColor_AREF[4] = {};  // fog colour and alpha reference
    float WH[4] = {};             // texture size and its reciprocal
    float TA_MaxDepth_Af[4] = {};
    int32_t FbMask[4] = {};
    float HalfTexel[4] = {};
    float MinMax[4] = {};  // region clamp bounds
    float LODParams[4] = {};
    float STRange[4] = {};
    int32_t ChannelShuffle[4] = {};
    float ChannelShuffleOffset[2] = {};
    float TCOffsetHack[2] = {};
    float STScale[2] = {};
    float padding0[2] = {};
    float DitherMatrix[4][4] = {};  // "DitherMatrix_0" to "DitherMatrix_3"
    float ScaleFactor[4] = {};
    float LineCovScale = 0.0f;
    float padding1[3] = {};
};
static_assert(sizeof(PixelConstants) == 272);

struct GSHWDrawPacket {
    GSTexture* render_target = nullptr;  // null when the draw writes no colour
    GSTexture* depth_buffer = nullptr;   // null when the draw neither tests nor writes depth
    GSTexture* source_texture = nullptr;
    GSTexture* palette_texture = nullptr;
    const GSVertexGuest* vertex_array = nullptr;
    const uint16_t* index_array = nullptr;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    uint32_t indices_per_primitive = 0;
    // Set only under a full barrier on a device with barriers: the primitives are drawn in batches of these
    // counts with a barrier between batches. The GS core's draw list and its companion bounding boxes.
    const std::vector<uint64_t>* batch_sizes = nullptr;
    const std::vector<GSRect>* batch_bounds = nullptr;
    GSRect scissor_rect;   // target pixels (scaled)
    GSRect drawarea;       // the part of the target the draw may change
    GSRect samplearea;     // the part of source_texture the draw samples
    uint8_t topology = 0;  // 0 point, 1 line, 2 triangle
    PixelShaderKey ps;
    VertexShaderKey vs;
    BlendKey blend;
    SamplerKey sampler;
    uint8_t colormask = 0;  // bit 0 red, 1 green, 2 blue, 3 alpha
    DepthStencilKey depth;
    uint8_t require_one_barrier = 0;
    uint8_t require_full_barrier = 0;
    uint32_t tex_hazard = 0;        // 0 none, 1 the source is the render target, 2 it is the depth buffer
    uint32_t alpha_test_mode = 0;   // 0-6 the alpha-test emulation; 7 nothing is written: no draw
    uint8_t destination_alpha = 0;  // 0 off, 1 stencil, 2 stencil-one, 3 primitive-id tracking, 4 full
    uint8_t datm = 0;               // 0, 1; 2, 3 with the target's alpha RTA-corrected
    uint8_t line_expand = 0;
    SecondPassAlphaTest alpha_second_pass;
    BlendMultiPass blend_multi_pass;
    VertexConstants cb_vs;
    PixelConstants cb_ps;
    uint8_t colclip_mode = 0;    // 0 none, 1 convert only, 2 resolve only, 3 convert and resolve, 4 early resolve
    uint64_t colclip_frame = 0;  // the FRAME register whose colour-clip texture is live on the device
    GSRect colclip_update_area;  // updated by the device

    // The clear at the start of every draw configuration: render_target through blend_multi_pass become
    // zero. The constant blocks keep what earlier draws left (each draw writes the members it uses), and so
    // do the colour-clip fields, whose texture outlives the draw.
    void ClearForConfiguration() {
        GSHWDrawPacket cleared;
        cleared.cb_vs = cb_vs;
        cleared.cb_ps = cb_ps;
        cleared.colclip_mode = colclip_mode;
        cleared.colclip_frame = colclip_frame;
        cleared.colclip_update_area = colclip_update_area;
        *this = cleared;
    }
};

/*
 * Works out from the key which of depth, fog, texture and colour the draw uses and writes only
 * their fields, so the other bytes of the local record keep what they held. Depth and fog become
 * per-lane tables and steps, or single values from the second vertex for a sprite; texture and
 * colour then follow for both kinds. The record's constants pointer must be set before the call.
 * Truncation and the order of the float operations are part of the result, because generated code
 * is compared with it byte by byte.
 */
#include "tests/moltra/GS/Renderers/SW/GSSetupPrimC.h"

#include <bit>

#include "moltra/GS/Renderers/SW/GSScanlineNumerics.h"

namespace {

using gs_lanes::round;
using gs_lanes::truncate;

// Keeps the sign bits of a negative value from spilling into the channel packed above it: -512
// gives 0xFE00.
uint32_t low16(int32_t v) {
    return static_cast<uint32_t>(v) & 0xFFFF;
}

}  // namespace

__attribute__((ms_abi)) void SetupPrimC(const GSVertexSW* vertices, const uint16_t* index, const GSVertexSW& dscan,
                                        GSScanlineLocalData& local) {
    const GSScanlineKey key = local.constants->key;
    const bool sprite = key.sprite();
    const bool usesDepth = key.zb();
    const bool usesFog = key.fb() && key.fge();
    const bool usesTexture = key.fb() && key.tfx() != GSScanlineKey::kTfxNone;
    const bool usesColor = key.fb() && !(key.tfx() == 1 && key.tcc());
    // With notest spans start on a multiple of 8, so only the first entry is read.
    const int entries = key.notest() ? 1 : 8;
    // Entry k serves a span that starts at lane k of a group of eight, so lane j lies j - k pixels
    // from the start. For k = 3, lane 0 is at -3.
    auto offset = [](int j, int k) { return static_cast<float>(j - k); };

    if (!sprite) {
        if (usesFog) {
            const float d = dscan.t.f;
            local.step8.f = static_cast<uint32_t>(round(d * 8.0f));  // the one conversion to nearest
            for (int k = 0; k < entries; ++k)
                for (int j = 0; j < 8; ++j) {
                    const int16_t f = static_cast<int16_t>(truncate(offset(j, k) * d));
                    local.skip[k].f[2 * j] = f;
                    local.skip[k].f[2 * j + 1] = f;
                }
        }
        if (usesDepth) {
            local.step8.z = dscan.p.z * 8.0;
            // Narrowed to float before the multiplications; multiplying in double and narrowing
            // afterwards could change the last bit of an offset. Only the 8-pixel step is computed
            // in double.
            const float dz = static_cast<float>(dscan.p.z);
            for (int k = 0; k < entries; ++k)
                for (int j = 0; j < 8; ++j) local.skip[k].z[j] = offset(j, k) * dz;
        }
    } else {
        const GSVertexSW& v = vertices[index[1]];
        if (usesFog) {
            // A sprite keeps its fog as f32 in the last lane of p.
            local.flat_f = static_cast<uint32_t>(truncate(std::bit_cast<GSLanes4>(v.p).f[3]));
        }
        // For a sprite the bits of t.f are an integer depth, so they are copied and not converted.
        if (usesDepth) local.flat_z = std::bit_cast<uint32_t>(v.t.f);
    }

    if (usesTexture) {
        const float g[4] = {dscan.t.s, dscan.t.t, dscan.t.q, dscan.t.f};
        for (int i = 0; i < 4; ++i) {
            if (key.fst())
                local.step8.stq.i[i] = truncate(g[i] * 8.0f);
            else
                local.step8.stq.f[i] = g[i] * 8.0f;
        }
        for (int k = 0; k < entries; ++k)
            for (int j = 0; j < 8; ++j) {
                const float s = offset(j, k) * g[0], t = offset(j, k) * g[1];
                // With fst the q offsets keep their old bytes, although the q step above is
                // written in both cases.
                if (key.fst()) {
                    local.skip[k].s.i[j] = truncate(s);
                    local.skip[k].t.i[j] = truncate(t);
                } else {
                    local.skip[k].s.f[j] = s;
                    local.skip[k].t.f[j] = t;
                    local.skip[k].q[j] = offset(j, k) * g[2];
                }
            }
    }

    if (usesColor) {
        if (key.iip()) {
            const float r = dscan.c.r, g = dscan.c.g, b = dscan.c.b, a = dscan.c.a;
            local.step8.c_rb = low16(truncate(r * 8.0f)) | low16(truncate(b * 8.0f)) << 16;
            local.step8.c_ga = low16(truncate(g * 8.0f)) | low16(truncate(a * 8.0f)) << 16;
            for (int k = 0; k < entries; ++k)
                for (int j = 0; j < 8; ++j) {
                    local.skip[k].rb[2 * j] = static_cast<int16_t>(truncate(offset(j, k) * r));
                    local.skip[k].rb[2 * j + 1] = static_cast<int16_t>(truncate(offset(j, k) * b));
                    local.skip[k].ga[2 * j] = static_cast<int16_t>(truncate(offset(j, k) * g));
                    local.skip[k].ga[2 * j + 1] = static_cast<int16_t>(truncate(offset(j, k) * a));
                }
        } else {
            // The primitive's last vertex gives the flat colour; a sprite's second vertex.
            const uint32_t last = sprite ? 1 : key.prim();
            const GSVertexSW::Color& c = vertices[index[last]].c;
            // Without a texture the colour is an 8-bit channel value; with one it keeps colour x 128.
            const int shift = key.tfx() == GSScanlineKey::kTfxNone ? 7 : 0;
            auto channel = [shift](float x) {
                // The cast to uint16_t makes the shift bring in zeros: 0xFFFF becomes 511, not -1.
                return static_cast<int16_t>(static_cast<uint16_t>(low16(truncate(x))) >> shift);
            };
            for (int j = 0; j < 8; ++j) {
                local.flat_rb[2 * j] = channel(c.r);
                local.flat_rb[2 * j + 1] = channel(c.b);
                local.flat_ga[2 * j] = channel(c.g);
                local.flat_ga[2 * j + 1] = channel(c.a);
            }
        }
    }
}

/*
 * Gives compile-time byte displacements into the scanline records, computed from the struct
 * definitions so they follow a layout change. The skip constants count from one GSScanlineSkip
 * entry, the others from the start of GSScanlineLocalData.
 */
#pragma once
// Byte offsets of the local record's fields, as the generated setup and scanline functions address them.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace isa_native::scanline_local {

// The entry's own offset must be added: skip[3] starts at 3 x 256 = 768, so its t lanes are at 768
// + 64 = 832 in the local record.
inline constexpr int kSkipZ = offsetof(GSScanlineSkip, z);
inline constexpr int kSkipS = offsetof(GSScanlineSkip, s);
inline constexpr int kSkipT = offsetof(GSScanlineSkip, t);
inline constexpr int kSkipQ = offsetof(GSScanlineSkip, q);
inline constexpr int kSkipRb = offsetof(GSScanlineSkip, rb);
inline constexpr int kSkipGa = offsetof(GSScanlineSkip, ga);
inline constexpr int kSkipF = offsetof(GSScanlineSkip, f);
inline constexpr int kStepStq = offsetof(GSScanlineLocalData, step8) + offsetof(GSScanlineStep8, stq);
// One 8-byte read at 2048 + 16 = 2064 also takes in c_ga, which must stay directly after c_rb.
inline constexpr int kStepColor = offsetof(GSScanlineLocalData, step8) + offsetof(GSScanlineStep8, c_rb);
inline constexpr int kStepZ = offsetof(GSScanlineLocalData, step8) + offsetof(GSScanlineStep8, z);
inline constexpr int kStepF = offsetof(GSScanlineLocalData, step8) + offsetof(GSScanlineStep8, f);
inline constexpr int kFlatZ = offsetof(GSScanlineLocalData, flat_z);
inline constexpr int kFlatF = offsetof(GSScanlineLocalData, flat_f);
inline constexpr int kFlatRb = offsetof(GSScanlineLocalData, flat_rb);
inline constexpr int kFlatGa = offsetof(GSScanlineLocalData, flat_ga);
// Already includes the scratch area's position in the record, so coverage, for example, lands at
// 2176 + 128 = 2304.
inline constexpr int kScratch = offsetof(GSScanlineLocalData, scratch);
inline constexpr int kDepthLow = kScratch + offsetof(GSScanlineScratch, depth_low);
inline constexpr int kSourceDepth = kScratch + offsetof(GSScanlineScratch, source_depth);
inline constexpr int kDestDepth = kScratch + offsetof(GSScanlineScratch, dest_depth);
inline constexpr int kTexelFracV = kScratch + offsetof(GSScanlineScratch, texel_frac_v);
inline constexpr int kCoverage = kScratch + offsetof(GSScanlineScratch, coverage);

}  // namespace isa_native::scanline_local

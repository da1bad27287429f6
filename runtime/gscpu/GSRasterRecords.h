#pragma once
// The records the GS front end hands its drawing backend. The CPU backend copies them into its command queue
// and its batches and reads them by field, so their layouts are fixed here.

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- Records of the GS front end, as the backend reads them ----

// TEX0 decoded (also TEX2's part of it): the texture and its CLUT.
struct GsTex0 {
    uint32_t tbp0 = 0;  // 14 bits
    uint8_t tbw = 0;    // 6 bits
    uint8_t psm = 0;    // 6 bits
    uint8_t tw = 0;     // 4 bits, log2 of the width
    uint8_t th = 0;     // 4 bits, log2 of the height
    uint8_t tcc = 0;
    uint8_t tfx = 0;
    uint32_t cbp = 0;  // 14 bits
    uint8_t cpsm = 0;  // 4 bits
    uint8_t csm = 0;
    uint8_t csa = 0;  // 5 bits
    uint8_t cld = 0;  // 3 bits
};
static_assert(sizeof(GsTex0) == 20);

// TEXCLUT decoded.
struct GsTexClut {
    uint8_t cbw = 0;   // 6 bits
    uint8_t cou = 0;   // 6 bits
    uint16_t cov = 0;  // 10 bits
};
static_assert(sizeof(GsTexClut) == 4);

// TEXA decoded.
struct GsTexA {
    uint8_t ta0 = 0;
    uint8_t aem = 0;
    uint8_t ta1 = 0;
};

// FOGCOL decoded.
struct GsFogCol {
    uint8_t fcr = 0;
    uint8_t fcg = 0;
    uint8_t fcb = 0;
};

// The fields of PRIM (and PRMODE, whose type field is never used).
struct GsPrim {
    uint8_t type = 0;  // 0 point, 1 line, 2 line strip, 3 triangle, 4 strip, 5 fan, 6 sprite, 7 none
    uint8_t iip = 0;
    uint8_t tme = 0;
    uint8_t fge = 0;
    uint8_t abe = 0;
    uint8_t aa1 = 0;
    uint8_t fst = 0;
    uint8_t ctxt = 0;
    uint8_t fix = 0;
};

// One drawing context as the front end keeps it.
struct GSContext {
    // FRAME
    uint32_t fbp = 0;  // 9 bits
    uint32_t fbw = 0;  // 6 bits
    uint8_t psm = 0;   // 6 bits
    uint32_t fbmsk = 0;
    // SCISSOR, 11 bits each
    uint16_t scax0 = 0, scax1 = 0, scay0 = 0, scay1 = 0;
    GsTex0 tex0;
    // XYOFFSET, 12.4 fixed point
    uint16_t ofx = 0, ofy = 0;
    // ZBUF
    uint32_t zbp = 0;  // 9 bits
    uint8_t zpsm = 0;  // 0x30 to 0x3F
    uint8_t zmsk = 0;
    // Raw register values as last written.
    uint64_t tex1 = 0, miptbp1 = 0, miptbp2 = 0, clamp = 0, alpha = 0, test = 0, fba = 0;
};
static_assert(sizeof(GSContext) == 112 && offsetof(GSContext, fbmsk) == 12 && offsetof(GSContext, scax0) == 16 &&
              offsetof(GSContext, tex0) == 24 && offsetof(GSContext, ofx) == 44 && offsetof(GSContext, zbp) == 48 &&
              offsetof(GSContext, zpsm) == 52 && offsetof(GSContext, tex1) == 56 && offsetof(GSContext, fba) == 104);

// A vertex as the vertex registers built it.
struct GsVertex {
    float x = 0.0f, y = 0.0f;  // pixels
    double z = 0.0;
    uint8_t r = 0, g = 0, b = 0, a = 0;
    float q = 1.0f;
    uint32_t s = 0, t = 0;  // float bit patterns
    uint16_t u = 0, v = 0;
    uint8_t fog = 0;
};
static_assert(sizeof(GsVertex) == 40 && offsetof(GsVertex, z) == 8 && offsetof(GsVertex, r) == 16 &&
              offsetof(GsVertex, q) == 20 && offsetof(GsVertex, s) == 24 && offsetof(GsVertex, u) == 32 &&
              offsetof(GsVertex, fog) == 36);

// One primitive for DrawPrimitive; vertices past the count are zero except Q = 1.0.
struct GsPrimitiveRecord {
    GsVertex vertices[3];
    uint8_t vertexCount = 0;  // 1 to 3
    GSContext context;        // the context the drawing primitive's CTXT selects
    GsPrim prim;              // the drawing primitive
    GsTexA texa;
    GsTexClut texclut;
    uint8_t pabe = 0;
    uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
    GsFogCol fogcol;
    uint16_t textureWidth = 0, textureHeight = 0;  // 1 << min(TW, 10), 1 << min(TH, 10)
    uint8_t bilinear = 0;
};
static_assert(sizeof(GsPrimitiveRecord) == 312 && offsetof(GsPrimitiveRecord, vertexCount) == 120 &&
              offsetof(GsPrimitiveRecord, context) == 128 && offsetof(GsPrimitiveRecord, prim) == 240 &&
              offsetof(GsPrimitiveRecord, texa) == 249 && offsetof(GsPrimitiveRecord, texclut) == 252 &&
              offsetof(GsPrimitiveRecord, pabe) == 256 && offsetof(GsPrimitiveRecord, scanmsk) == 264 &&
              offsetof(GsPrimitiveRecord, fogcol) == 296 && offsetof(GsPrimitiveRecord, textureWidth) == 300 &&
              offsetof(GsPrimitiveRecord, bilinear) == 304);

// BITBLTBUF, TRXPOS, TRXREG and TRXDIR decoded, for BeginTransfer.
struct GsTransferRegisters {
    uint32_t sbp = 0;
    uint8_t sbw = 0, spsm = 0;
    uint32_t dbp = 0;
    uint8_t dbw = 0, dpsm = 0;
    uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0;
    uint8_t dir = 0;
    uint16_t rrw = 0, rrh = 0;
    uint32_t xdir = 3;  // 0 host to local, 1 local to host, 2 local to local, 3 none
};

// A full-screen blend pass the front end recognised (texture source and the frame buffer it was drawn into).
struct GsFrameBlendSource {
    uint32_t tbp0 = 0;
    uint32_t tbw = 0;
    uint8_t psm = 0;
    uint32_t targetFbp = 0;
    uint8_t valid = 0;
};

// The FRAME fields of one context, as a display candidate.
struct GsFrameFields {
    uint32_t fbp = 0, fbw = 0;
    uint8_t psm = 0;
    uint32_t fbmsk = 0;
};

// What ReadDisplayFrame composes the picture from.
struct GsDisplayRequest {
    uint64_t pmode = 0, smode2 = 0, dispfb1 = 0, display1 = 0, dispfb2 = 0, display2 = 0, bgcolor = 0;
    uint64_t frameTick = 0;  // the privileged slot after CSR: the vblank count
    GsFrameFields frame1, frame2;
    GsFrameBlendSource blendSource;
};

// The displayed picture: RGBA8 rows of 2560 bytes (640 pixels whatever the width).
struct GsDisplayFrame {
    static constexpr uint32_t kRowBytes = 2560;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    uint32_t sourceWord0 = 0, sourceWord1 = 0;  // describe the source buffers; carried unchanged
    uint8_t sourceFlag = 0;
    uint8_t valid = 0;  // set only in the front end's latched copy
};

// Progress of the current image transfer.
struct GsTransferState {
    int32_t x = 0, y = 0;
    uint32_t totalPixels = 0, pixelsDone = 0;
    uint32_t direction = 3;  // 0 host to local, 1 local to host, 2 local to local, 3 idle
    uint64_t unreadBytes = 0;
};


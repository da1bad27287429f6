#pragma once

// GSState: the GS renderer's state machine. It takes the GIF transfers of paths 1 to 3, walks their tags,
// sends every register write through its handler tables, keeps the live registers with their derived
// context values, commits TEX0 with its palette load, and buffers vertices for the renderers that derive
// from it (through GSRenderer). Used on the GS thread only; one object exists at a time, because its
// mirrored local memory allows a single mapping.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "moltra/GS/GSDisplayCircuits.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSRenderOptions.h"
#include "moltra/GS/GSVertexTrace.h"

class GSState;

// The GS vertex as GSState builds and buffers it.
struct GSVertexGuest {
    struct {
        float S, T;
    } ST;
    struct {
        uint8_t R, G, B, A;
        float Q;
    } RGBAQ;
    struct {
        uint16_t X, Y;  // 12.4 fixed-point window coordinates, not yet offset
        uint32_t Z;
    } XYZ;
    struct {
        uint16_t U, V;  // 10.4 fixed point, 14 bits used
    } UV;
    uint32_t FOG;  // F in bits 0-7
};
static_assert(sizeof(GSVertexGuest) == 32);
static_assert(offsetof(GSVertexGuest, ST) == 0 && offsetof(GSVertexGuest, RGBAQ) == 8);
static_assert(offsetof(GSVertexGuest, RGBAQ.Q) == 12);
static_assert(offsetof(GSVertexGuest, XYZ) == 16 && offsetof(GSVertexGuest, XYZ.Z) == 20);
static_assert(offsetof(GSVertexGuest, UV) == 24 && offsetof(GSVertexGuest, FOG) == 28);

struct GSVertexBuffer {
    GSVertexGuest* vertices = nullptr;  // capacity maxVertices + 3, 32-byte aligned
    GSVertexGuest* scratch = nullptr;   // same capacity; its contents are not kept when the buffers grow
    uint32_t head = 0;                  // first vertex of the primitive being assembled
    uint32_t tail = 0;                  // vertices stored
    uint32_t next = 0;                  // where the next primitive starts
    uint32_t xyTail = 0;                // positions written to the ring
    alignas(16) int32_t xy[4][4] = {};  // (X, Y, X, Y) minus the context offset, indexed by xyTail & 3
    int32_t fanStartPosition[4] = {};   // a triangle fan's ring entry of the vertex at head
};

struct GSIndexBuffer {
    uint16_t* indices = nullptr;  // capacity 6 x (maxVertices + 3), 32-byte aligned
    uint32_t count = 0;
};

// A context's registers with the values derived from them.
struct GSContextRegisters {
    GIFRegXYOFFSET XYOFFSET;
    GIFRegTEX0 TEX0;
    GIFRegTEX1 TEX1;
    GIFRegCLAMP CLAMP;
    GIFRegMIPTBP1 MIPTBP1;
    GIFRegMIPTBP2 MIPTBP2;
    GIFRegSCISSOR SCISSOR;
    GIFRegALPHA ALPHA;
    GIFRegTEST TEST;
    GIFRegFBA FBA;
    GIFRegFRAME FRAME;
    GIFRegZBUF ZBUF;
    int32_t scissorRect[4];       // SCAX0, SCAY0, SCAX1 + 1, SCAY1 + 1: pixels, far edges exclusive
    int32_t scissorRectFixed[4];  // the scissor in 12.4 fixed point, widened by half a pixel on each side
    int32_t offsetVector[4];      // OFX, OFY, OFX, OFY
    GSBufferLayout frameLayout;
    GSBufferLayout depthLayout;
    const GSFrameDepthOffsets* pixelOffsets;

    // Recomputes scissorRect, scissorRectFixed and offsetVector from SCISSOR and XYOFFSET.
    void RefreshScissor();
    // TEX0 with TW and TH fitted to the texels that the rectangle (left, top, right, bottom in texels)
    // reaches under CLAMP.
    uint64_t Tex0WithFittedSize(const float (&rect)[4], bool linear, bool mipmap) const;
    // Zeroes the twelve registers; the derived values are left for the caller to refresh.
    void ResetRegisters();
    // The twelve registers of other.
    void CopyRegisters(const GSContextRegisters& other);
    // The values other derived from its registers.
    void CopyDerivedValues(const GSContextRegisters& other);
    bool ScissorEmpty() const { return scissorRect[2] <= scissorRect[0] || scissorRect[3] <= scissorRect[1]; }
    // Appends the twelve registers to the register-state text file at path.
    void DumpText(const std::string& path) const;
};

// The registers the GIF writes: the general registers as written (PRMODE values are merged into PRIM, so
// its slot stays zero) and the two contexts.
struct GSDrawEnvironment {
    GIFRegPRIM PRIM;
    uint64_t PRMODE;
    GIFRegPRMODECONT PRMODECONT;
    GIFRegTEXCLUT TEXCLUT;
    GIFRegSCANMSK SCANMSK;
    GIFRegTEXA TEXA;
    GIFRegFOGCOL FOGCOL;
    GIFRegDIMX DIMX;
    GIFRegDTHE DTHE;
    GIFRegCOLCLAMP COLCLAMP;
    GIFRegPABE PABE;
    GIFRegBITBLTBUF BITBLTBUF;
    GIFRegTRXDIR TRXDIR;
    GIFRegTRXPOS TRXPOS;
    GIFRegTRXREG TRXREG;
    GSContextRegisters ctx[2];

    // Zeroes the fifteen general registers and both contexts' registers.
    void ResetRegisters();
    // A register copy: the drawing registers PRIM to PABE (not the transfer registers) and both contexts'
    // twelve registers of other; with derivedContext 0 or 1 also that context's derived values.
    void CopyDrawRegisters(const GSDrawEnvironment& other, int derivedContext = -1);
    // Writes the general registers as the register-state text file at path, replacing what it held.
    void DumpText(const std::string& path) const;
};

// One GIF path's progress through its current tag.
struct GifPathState {
    uint32_t tag[2];      // the first 64 bits of the current tag as received
    uint8_t reserved[8];  // zero; savestates put the REGS field here
    uint32_t nloop;       // loops still to come; 0: the next qword is a tag
    uint32_t nreg;        // registers per loop, 1 to 16
    uint32_t regIndex;    // the next register of the current loop
    uint32_t fastPath;    // 0 generic, 1 all A+D, 2 STQ/RGBA/XYZF2 loops, 3 STQ/RGBA/XYZ2 loops
    uint8_t regs[16];     // descriptors; 0 at and beyond nreg
};
static_assert(sizeof(GifPathState) == 48);

// Why the buffered draws are flushed; a draw carries its reason in lastFlushReason.
struct GSFlushReason {
    enum : uint32_t {
        Unknown = 1,
        Reset = 2,
        ContextChange = 4,
        ClutChange = 8,
        GsTransfer = 16,
        UploadOverwritesTexture = 32,
        UploadOverwritesFrame = 64,
        UploadOverwritesDepth = 128,
        LocalMoveOverwritesTexture = 256,
        DownloadFifo = 512,
        Savestate = 1024,
        LoadSavestate = 2048,
        AutoFlush = 4096,
        VSync = 8192,
        GsReopen = 16384,
        VertexCount = 32768,
    };
};

// Bits of dirtyRegisters: the drawing registers in alphabetical order.
enum class GSDirtyRegister : uint32_t {
    ALPHA = 0,
    CLAMP = 1,
    COLCLAMP = 2,
    DIMX = 3,
    DTHE = 4,
    FBA = 5,
    FOGCOL = 6,
    FRAME = 7,
    MIPTBP1 = 8,
    MIPTBP2 = 9,
    PABE = 10,
    PRIM = 11,
    SCANMSK = 12,
    SCISSOR = 13,
    TEST = 14,
    TEX0 = 15,
    TEX1 = 16,
    TEXA = 17,
    XYOFFSET = 18,
    ZBUF = 19,
};
constexpr uint32_t GSDirtyBit(GSDirtyRegister r) {
    return 1u << static_cast<uint32_t>(r);
}

// An image transfer in progress.
struct GSTransferState {
    int32_t x = 0, y = 0;       // the next pixel to store
    int32_t w = 0, h = 0;       // RRW, RRH
    int32_t written = 0;        // bytes written to local memory
    int32_t received = 0;       // bytes received
    int32_t total = 0;          // bytes the transfer needs; 0 until the first data arrives
    uint8_t* buffer = nullptr;  // 4 MiB staging buffer, 32-byte aligned
    GSRect rect;                // destination (or, local to host, source) rectangle, far edges exclusive
    GIFRegBITBLTBUF bitbltbuf{};
    GIFRegTRXPOS trxpos{};
    GIFRegTRXREG trxreg{};
    uint8_t isWrite = 0;  // 1 host to local, 0 local to host
    // The bytes of a pixel that the last piece written ended inside of (24-bit formats), kept until the
    // next piece completes the pixel.
    uint8_t staged[4] = {};
    uint32_t stagedBytes = 0;
};

// A rectangle of local memory written by a transfer or a move.
struct GSUploadRecord {
    GIFRegBITBLTBUF bitbltbuf;
    uint64_t drawNumber;
    GSRect rect;
    uint32_t kind;  // 0 host-to-local upload, 1 local-to-local move, 3 a clear recorded by the renderer
    uint8_t flag;
};

// What a draw buffer saved of the registers and its batch.
struct GSDrawBufferSnapshot {
    GSDrawEnvironment env;
    int32_t contextIndex;
    uint32_t dirtyRegisters;
    int32_t drawRect[4];
};

// A savestate block: size on input the size of the caller's block, on output of a size query the size
// needed; data the block.
struct GSFreezeRequest {
    int32_t size = 0;
    uint8_t* data = nullptr;
};

// The row-address record of a buffer row for pixel access: a pixel's address is
// (rowBase + columnOffsets[x]) ^ pixelXor, with columnOffsets pointing at the entry of the first column.
struct GSRowAddress {
    const uint32_t* columnOffsets;
    uint32_t rowBase;
    uint32_t pixelXor;
};

// The alpha values a draw's fragments can carry (GS scale: 128 is 1.0): min and max after the coverage
// adjustment, testMin and testMax before it.
struct GSAlphaRange {
    int32_t min, max, testMin, testMax;
};

// The texels a draw can read: rect in texels, far edges exclusive; edgeFlags bit 0 x0, 1 y0, 2 x1, 3 y1
// when the sampled area reaches that edge of the region the wrap mode allows (0xF: the area is unknown).
struct GSTextureBounds {
    int32_t rect[4];
    uint8_t edgeFlags;
};

// A GIF register handler: the data is the 128-bit PACKED qword, or the 64-bit A+D or REGLIST value.
using GSRegisterHandler = void (*)(GSState* state, const uint8_t* data);
// A loop handler: qwordCount PACKED qwords of STQ, RGBA, XYZ triples.
using GSLoopHandler = void (*)(GSState* state, const uint8_t* data, uint32_t qwordCount);

inline constexpr size_t kGSTransferBufferBytes = 0x400000;
inline constexpr uint32_t kGSSavestateVersion = 9;
inline constexpr int32_t kGSSavestateBytes = 0x4001FD;  // the version 9 block
inline constexpr uint32_t kGSMinVertices = 10000;
inline constexpr uint8_t kGSPrimQueued = 4;

class alignas(32) GSState {
public:
    GSState();
    virtual ~GSState();
    GSState(const GSState&) = delete;
    GSState& operator=(const GSState&) = delete;

    // Renderers override this; GSState itself has no answer and ends the process.
    virtual bool IsCoverageAlphaSupported();
    // Registers, paths, buffers, CLUT and counters to their power-on state; hardReset at a savestate load.
    virtual void ResetState(bool hardReset);
    // Called after the live options were replaced; previous is the record that was live before.
    virtual void ApplyOptions(const GSRenderOptions& previous);
    // Draws the current vertex buffer (vertex count = tail) with the current index buffer.
    virtual void DrawPrimitives() = 0;
    virtual void DropCachedTextures(bool sources, bool targets, bool hashCache);
    virtual void FlushTargetsToLocalMemory();
    // Local memory of the destination half of bitbltbuf (DBP, DBW, DPSM) is about to be written over rect.
    virtual void OnLocalMemoryWritten(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect);
    // Local memory of the source half (SBP, SBW, SPSM) is about to be read over rect.
    virtual void OnLocalMemoryRead(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect, bool clutLoad);
    // The local-to-local move the transfer registers describe.
    virtual void CopyLocalMemoryRect();

    // One GIF transfer of path P + 1: qwordCount qwords of 16 bytes at data, read no further.
    template <int P>
    void ProcessGifPacket(const uint8_t* data, uint32_t qwordCount);
    // Bit 0 clears path 1 and the fourth record, bit 1 path 2, bit 2 path 3; then no transfer is active
    // and internalQ is 1.0.
    void ResetGifPaths(uint32_t mask);

    void InstallRegisterHandlers();
    template <bool AutoFlush>
    void InstallPrimitiveHandlers();
    void SelectKickHandlers();
    void EnlargeVertexBuffers();
    void GrowBuffer(void** array, size_t keptBytes, size_t newBytes, bool vertexArray);

    // The flush chain. A batch of buffered primitives becomes a draw when a register change matters to it,
    // when a transfer touches what it reads or writes, and at palette reloads, vsyncs, savestates and resets.

    // Draws everything buffered, in every draw buffer, for reason (a GSFlushReason).
    void FlushDraws(uint32_t reason);
    // The register-change test of a kick: flush, switch draw buffers or do nothing.
    void FlushIfRegistersChanged();
    // Whether the registers changed since the batch began matter to it; clears dirtyRegisters when not.
    bool DrawStateChanged();
    void FlushDrawBuffers(bool firstOnly, bool byFlush, uint32_t reason);
    void FlushPendingDraw(uint32_t reason);
    void DrawBufferedPrimitives();
    // Closes the draw buffers that a flush emptied, keeping the order of the others.
    void CompactDrawBuffers();

    // Draw buffering (UserHacks_DrawBuffering): up to three batches open at once.

    // True when no flush is needed: the live registers match an open draw buffer or a new one was opened.
    bool TrySwitchDrawBuffer();
    void OpenDrawBuffer();
    // For the first primitive kicked into a freshly switched or opened buffer: true when it could overlap
    // what another buffer draws, so the caller must flush. vertexCount: the primitive's vertices.
    bool PrimitiveOverlapsDrawBuffers(uint32_t vertexCount);
    void SnapshotDrawEnvironment();

    // Image transfers.
    void FinishPendingUpload();
    void WriteImageTransfer(const uint8_t* data, int32_t size);
    void CheckTransferOverlap(bool localMove);

    // The savestate block: 0 on success, -1 on failure. A size query (sizeOnly) changes nothing.
    int SaveState(GSFreezeRequest* request, bool sizeOnly);
    int LoadState(const GSFreezeRequest* request);

    // The display circuits from the privileged registers (nothing without a register block); the alignment
    // steps of a vsync are not run.
    void RefreshDisplayCircuits();
    // The video mode of SMODE1/SMODE2 plus one: 0 unknown, 1 NTSC ... 6 HDTV 1080i.
    uint8_t CurrentVideoMode() const;
    // SYNCV bit 0 set and SMODE1.CMOD not 0.
    bool IsRealInterlaced() const;
    // Frames per second of the video mode; 0, with an error line, for a mode without a known rate.
    float VideoModeFrameRate() const;

    // Per-draw debug dumps into the dump folder, named by the draw number: the register state, the vertices
    // and the transfer list of the current draw. A file that cannot be opened is left out.
    void DumpDrawState(bool context, bool vertex, bool transfers);
    // The upload records of the current draw (those made since the previous draw began) as a text list at
    // path; no file when there are none.
    void DumpTransferList(const std::string& path);
    // One image of the written region per upload record of the current draw.
    void WriteTransferImages();

    template <int C>
    void CommitTex0(const uint64_t& tex0);

    // The draw analysis. Renderers ask these during DrawPrimitives, with currentEnv and traceEnv at
    // drawEnv, currentContext at the draw's context and the draw scanned by vertexTrace.

    // Alpha range and the alpha test. A textureAlphaMax of 500 or more means the texture's alpha range is
    // not known and follows from its format.
    void ComputeAlphaRange(int textureAlphaMin, int textureAlphaMax);
    GSAlphaRange AlphaRange();
    void NarrowAlphaRangeForTest(int atst, int aref);
    // Folds an alpha test whose outcome the alpha range decides into the write masks (frameMask: FBMSK
    // style; depthMask 0xFFFFFFFF: no depth writes). False when the renderer must still run the test.
    bool TryAlphaTest(uint32_t& frameMask, uint32_t& depthMask);
    // 1 every alpha in [lo, hi] passes test atst against aref, 2 every one fails, 0 it depends.
    static int AlphaTestOutcome(uint32_t atst, int aref, int lo, int hi);
    bool UsesCoverageAntialias() const;
    bool NeedsCoverageFallback();
    bool ColorIsConstant() const;
    bool UsesMipmapSampling() const;
    bool HasMipmapFilter() const;
    bool DrawIsOpaque();

    // Geometry of the buffered primitives. ComputeOverlapDrawList returns 2 when no two primitives
    // overlap, 1 when some do, 0 for a class it does not handle.
    int ComputeOverlapDrawList(bool saveDrawList, bool saveBoxes, float boxScale, uint32_t* limit);
    int ClassifyPrimitiveOverlap(bool saveDrawList);
    bool TrianglePairsFormQuads(bool shuffle);
    void ClassifyGapCoverage();
    bool SpritesTileWithoutGaps();
    bool QuadCornerVertices(const GSVertexGuest* vertices, const uint16_t* indices, GSVertexGuest& corner0,
                            GSVertexGuest& corner1);
    void VertexPairRects(const GSVertexGuest& a, const GSVertexGuest& b, float (&positions)[4], float (&texels)[4],
                         bool keepOrder) const;
    // Forgets the quad-pair answers and empties the overlap lists; the draw path calls it for every draw.
    void ResetDrawAnalysis();

    // Clamps STQ quotients S/Q and T/Q beyond limit (in texture sizes: lanes 0-1 for the draw's minimum
    // and for each vertex, lanes 2-3 for its maximum) in a de-indexed copy of the draw, and brings the
    // trace's texture bounds up to date. clampModesOnly: only axes whose wrap mode clamps.
    void RewriteLargeTexCoords(const float (&limit)[4], bool clampModesOnly);
    // The text dump of the current vertex list with the vertex-trace summary at path.
    void DumpVertices(const std::string& path);

    GSTextureBounds TextureSampleBounds(GIFRegTEX0 tex0, GIFRegCLAMP clamp, bool linear, bool clampToSize);
    // TEX0 of mip level 0 to 6 of the current context.
    GIFRegTEX0 MipLevelTex0(int level) const;

    // The empty handler: every table entry without a handler of its own holds it.
    template <typename... Args>
    static void noOperation(GSState*, Args...) {}

    // Handlers of the general registers and the vertex attributes.
    static void WriteRegPRIM(GSState* s, const uint8_t* data);
    static void WriteRegRGBAQ(GSState* s, const uint8_t* data);
    static void WriteRegST(GSState* s, const uint8_t* data);
    static void WriteRegUV(GSState* s, const uint8_t* data);
    static void WriteRegUVHack(GSState* s, const uint8_t* data);
    static void WriteRegFOG(GSState* s, const uint8_t* data);
    static void WriteRegPRMODECONT(GSState* s, const uint8_t* data);
    static void WriteRegPRMODE(GSState* s, const uint8_t* data);
    static void WriteRegTEXCLUT(GSState* s, const uint8_t* data);
    static void WriteRegSCANMSK(GSState* s, const uint8_t* data);
    static void WriteRegTEXA(GSState* s, const uint8_t* data);
    static void WriteRegFOGCOL(GSState* s, const uint8_t* data);
    static void WriteRegTEXFLUSH(GSState* s, const uint8_t* data);
    static void WriteRegDIMX(GSState* s, const uint8_t* data);
    static void WriteRegDTHE(GSState* s, const uint8_t* data);
    static void WriteRegCOLCLAMP(GSState* s, const uint8_t* data);
    static void WriteRegPABE(GSState* s, const uint8_t* data);
    static void WriteRegBITBLTBUF(GSState* s, const uint8_t* data);
    static void WriteRegTRXPOS(GSState* s, const uint8_t* data);
    static void WriteRegTRXREG(GSState* s, const uint8_t* data);
    static void WriteRegTRXDIR(GSState* s, const uint8_t* data);
    static void WriteRegHWREG(GSState* s, const uint8_t* data);
    static void WritePackedRGBA(GSState* s, const uint8_t* data);
    static void WritePackedSTQ(GSState* s, const uint8_t* data);
    static void WritePackedUV(GSState* s, const uint8_t* data);
    static void WritePackedUVHack(GSState* s, const uint8_t* data);
    static void WritePackedFOG(GSState* s, const uint8_t* data);
    static void WritePackedAD(GSState* s, const uint8_t* data);

    // The handler family: vertex registers per primitive type, no-kick form (XYZF3, XYZ3) and auto-flush
    // variant, and the per-context drawing registers (C 0 is context 1, 1 context 2). The PACKED members
    // read their qword with one aligned 16-byte load: GIF data is 16-byte aligned.
    template <uint32_t Prim, bool NoKick, bool AutoFlush>
    static void WritePackedXYZF2(GSState* s, const uint8_t* data);
    template <uint32_t Prim, bool NoKick, bool AutoFlush>
    static void WritePackedXYZ2(GSState* s, const uint8_t* data);
    template <uint32_t Prim, bool NoKick, bool AutoFlush>
    static void WriteRegXYZF2(GSState* s, const uint8_t* data);
    template <uint32_t Prim, bool NoKick, bool AutoFlush>
    static void WriteRegXYZ2(GSState* s, const uint8_t* data);
    template <uint32_t Prim, bool AutoFlush>
    static void WritePackedSTQRGBAXYZF2Loop(GSState* s, const uint8_t* data, uint32_t qwordCount);
    template <uint32_t Prim, bool AutoFlush>
    static void WritePackedSTQRGBAXYZ2Loop(GSState* s, const uint8_t* data, uint32_t qwordCount);
    template <int C>
    static void WriteRegTEX0(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegTEX2(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegCLAMP(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegTEX1(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegXYOFFSET(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegMIPTBP1(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegMIPTBP2(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegSCISSOR(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegALPHA(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegTEST(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegFBA(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegFRAME(GSState* s, const uint8_t* data);
    template <int C>
    static void WriteRegZBUF(GSState* s, const uint8_t* data);

    // Members, in this order.
    GSRegisterHandler packedHandlers[16];          // by PACKED register descriptor
    GSRegisterHandler packedKickHandlers[8][4];    // per primitive type: XYZF2, XYZF3, XYZ2, XYZ3
    GSRegisterHandler registerHandlers[256];       // A+D and REGLIST, by GS register address
    GSRegisterHandler registerKickHandlers[8][4];  // per primitive type: XYZF2, XYZF3, XYZ2, XYZ3
    GSLoopHandler loopHandlers[2];                 // STQ/RGBA/XYZF2 and STQ/RGBA/XYZ2 of the current type
    GSLoopHandler xyzf2LoopHandlers[8];
    GSLoopHandler xyz2LoopHandlers[8];
    GSTransferState transfer;
    GSVertexGuest currentVertex{};
    float internalQ = 1.0f;  // the Q that PACKED STQ writes and PACKED RGBA copies
    int32_t contextOffset[4] = {};
    int32_t drawBufferCount = 0;
    int32_t currentDrawBuffer = 0;
    uint8_t drawBufferFresh = 0;
    uint32_t maxVertices = 0;  // vertex capacity of every buffer minus 3
    GSVertexBuffer vertexBuffers[3];
    GSVertexBuffer* currentVertexBuffer = nullptr;
    GSIndexBuffer indexBuffers[3];
    GSIndexBuffer* currentIndexBuffer = nullptr;
    GSVertexBuffer expandVertices;
    GSIndexBuffer expandIndices;
    GSDrawBufferSnapshot drawBufferSnapshots[3];
    GSVertexTrace vertexTrace;
    GifPathState gifPaths[4];
    GSDrawEnvironment* traceEnv = nullptr;
    GSPrivilegedRegisters* privRegs = nullptr;
    GSLocalMemory localMemory;
    GSDrawEnvironment env;
    GSDrawEnvironment drawEnv;
    GSDrawEnvironment flushSavedEnv;
    GSDrawEnvironment* currentEnv = nullptr;
    GSContextRegisters* currentContext = nullptr;
    int32_t drawRect[4] = {};
    std::unique_ptr<GSDumpBase> dump;
    uint8_t scissorEmpty = 0;
    uint8_t quadPairsChecked = 0;
    uint8_t quadPairsResult = 0;
    uint8_t shuffleQuadPairsChecked = 0;
    uint8_t shuffleQuadPairsResult = 0;
    uint8_t upscaleIsNative = 0;
    uint8_t mipmapEnabled = 0;
    uint8_t textureFlushPending = 0;
    uint8_t packedUvFlag = 0;
    // kGSPrimQueued from a PRIM write until the next vertex is kicked: the following draw's PRIM is in env
    // while the buffered draw is still to be drawn.
    uint8_t primQueueState = 0;
    // Kept by the hardware draw across draws: a channel shuffle is running.
    uint8_t channelShuffle = 0;
    uint8_t clutBaseChanged = 0;
    uint8_t scanmskOddLines = 0;
    uint32_t dirtyRegisters = 0;
    int32_t drawContextIndex = 0;
    std::vector<GSUploadRecord> uploads;
    int32_t gapCoverage = 0;
    int32_t primitiveOverlap = 0;  // 0 unknown, 1 primitives overlap, 2 none do (the draw list holds groups)
    GSRect renderRect;
    GSRect renderRectInitial;
    int32_t spriteTilingMode = 0;
    GSPerfCounters perfAtLastFrame;
    GSPerfCounters perfAtLastDraw;
    uint32_t lastFlushReason = GSFlushReason::Unknown;
    std::vector<uint64_t> overlapDrawList;
    std::vector<GSRect> overlapBoxes;
    GSDisplayCircuits displayCircuits;
    // True in a software renderer, set by its constructor; the other renderers leave it false.
    bool softwareRenderer = false;

    // Process-wide counters kept beside the object, shared by all renderers.
    static inline uint64_t drawCounter = 0;             // draws; reset by the constructor
    static inline uint64_t transferCounter = 0;         // local-memory writes by transfers and moves
    static inline uint64_t lastTransferDrawNumber = 0;  // drawCounter at the most recent transfer start
    static inline double uploadedBytes = 0.0;           // bytes written by host-to-local transfers

    // The vertex kick of the position just stored in currentVertex: flushes on a draw-buffer overlap or
    // (AutoFlush) when the texture reads what the draw writes, appends the vertex and assembles the
    // primitive it completes. skip: the vertex is queued but draws nothing (ADC, XYZF3, XYZ3).
    template <uint32_t Prim, bool AutoFlush>
    void KickVertex(bool skip);
    // Culls and indexes the primitive that the vertex at tail - 1 completes, or drops it.
    template <uint32_t Prim>
    void AssemblePrimitive(GSVertexBuffer& vb, GSIndexBuffer& ib, bool skip);
    // The auto-flush test of a kick that completes a primitive of a buffered draw (the caller has checked
    // the skip flag, the index count and completion): flushes when the primitive's texture can read what
    // the buffered draw writes.
    template <uint32_t Prim>
    void CheckAutoFlush();
    // The first primitive of a draw: the live drawing registers and the current context become drawEnv's.
    void RecordDrawEnvironment();

    // The context PRIM.CTXT of the environment traceEnv points at becomes current.
    void SelectCurrentContext();
    // frameLayout, depthLayout and pixelOffsets of a context from its FRAME and ZBUF.
    void RefreshFrameDepthLayouts(GSContextRegisters& ctx);
    void SetDirty(GSDirtyRegister r, bool differs) {
        const uint32_t bit = GSDirtyBit(r);
        dirtyRegisters = differs ? dirtyRegisters | bit : dirtyRegisters & ~bit;
    }

private:
    void ResetBuffers();
    void ReleaseBufferStorage();
    void SetXdirNone() { env.TRXDIR.raw |= kGSXdirNone; }
    // Writes n bytes of image data at the transfer's position through the writer of format row dpsm.
    void WriteImagePiece(uint32_t dpsm, const uint8_t* data, int32_t n);
    // Appends an upload record, or widens the last one when it has the same DBP and kind.
    void RecordUpload(GIFRegBITBLTBUF bitbltbuf, const GSRect& rect, uint32_t kind);
    // The draw buffer the live registers switch to (step 3 of the switch rules).
    void SwitchDrawBuffer(int32_t j);
    bool DrawBufferMatchesLiveRegisters(int32_t j, bool& giveUp) const;
    // Marks the CLUT dirty when a buffered draw writes over the palette that TEX0 is about to load.
    void MarkClutDirtyByBufferedDraws();
};

// Orders both rectangles (x0, y0, x1, y1) by the positions, snaps the positions to the pixel centres
// they cover and moves the texels with them; restoreOrder swaps the reordered axes back. An axis
// without position extent keeps its texels.
void NormalizeRectPair(float (&positions)[4], float (&texels)[4], bool restoreOrder);

// The texels [first, end) that (u & mask) | fix reaches for u in [lo, hi] (region repeat). False only
// when (u & mask) | fix is u itself over the whole range.
bool RegionRepeatRange(uint32_t fix, uint32_t mask, int lo, int hi, int& first, int& end);

// The name a dump prints for a flush reason; "UNKNOWN" for any value that is not one reason bit.
const char* GSFlushReasonName(uint32_t reason);

// Reads a GIF tag into a path record as the interpreter does: nloop, and when the tag brings loops, nreg,
// regs, regIndex 0 and the fast path. True when it brings loops.
bool GSDecodeGifTag(GifPathState& path, const uint8_t* tag);

// The row-address record of row y of a buffer, with the column entry of x.
void PixelRowAddress(GSRowAddress& out, const GSBufferLayout& layout, int32_t x, int32_t y);

// The entry point that resets GIF paths on the active renderer (see GSState::ResetGifPaths).
void GSResetGifPaths(uint32_t mask);

// Block number (14 bits) of pixel (x, y) in a buffer of the layout at base bp, width bw (64-pixel units).
uint32_t GSPixelBlockAddress(const GSSwizzleLayout& layout, int32_t x, int32_t y, uint32_t bp, uint32_t bw);

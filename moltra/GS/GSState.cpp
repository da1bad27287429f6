// GSState as a whole: construction, destruction, the vertex and index buffers with their growth, the
// handler tables and how the options fill them, the base virtual operations and the reset.

#include "moltra/GS/GSState.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"

namespace {

constexpr const char* kSource = "moltra/GS/GSState";
constexpr std::align_val_t kBufferAlignment{32};
constexpr uint32_t kVertexBytes = sizeof(GSVertexGuest);
constexpr uint32_t kIndicesPerVertex = 6;
constexpr uint32_t kSnapshotDirtyAtReset = 0xFFFF;

// Returns null on failure instead of throwing, so callers must test the result. The memory has to
// go back through freeAligned, because aligned new pairs with aligned delete.
void* allocateAligned(size_t bytes) {
    return ::operator new(bytes, kBufferAlignment, std::nothrow);
}

void freeAligned(void* p) {
    if (p) ::operator delete(p, kBufferAlignment);
}

// Takes the pointer by reference and clears it, so releasing the same array twice does nothing the
// second time.
template <typename T>
void freeArray(T*& p) {
    freeAligned(p);
    p = nullptr;
}

}  // namespace

// Fills the handler tables with the empty handler first, so that a call through an entry without a
// handler of its own is valid. The staging buffer is allocated before the try block, where a
// failure leaves no other raw array to release.
GSState::GSState() : vertexTrace(this) {
    std::fill(std::begin(packedHandlers), std::end(packedHandlers), &noOperation<const uint8_t*>);
    std::fill(&packedKickHandlers[0][0], &packedKickHandlers[0][0] + 32, &noOperation<const uint8_t*>);
    std::fill(std::begin(registerHandlers), std::end(registerHandlers), &noOperation<const uint8_t*>);
    std::fill(&registerKickHandlers[0][0], &registerKickHandlers[0][0] + 32, &noOperation<const uint8_t*>);
    std::fill(std::begin(loopHandlers), std::end(loopHandlers), &noOperation<const uint8_t*, uint32_t>);
    std::fill(std::begin(xyzf2LoopHandlers), std::end(xyzf2LoopHandlers), &noOperation<const uint8_t*, uint32_t>);
    std::fill(std::begin(xyz2LoopHandlers), std::end(xyz2LoopHandlers), &noOperation<const uint8_t*, uint32_t>);
    transfer.buffer = static_cast<uint8_t*>(allocateAligned(kGSTransferBufferBytes));
    if (!transfer.buffer) throw std::bad_alloc();

    // The destructor does not run for an object whose constructor throws, so the raw arrays must
    // be released by the catch block.
    try {
        for (auto& s : drawBufferSnapshots) s = {};
        for (auto& p : gifPaths) p = {};
        env = {};
        drawEnv = {};
        flushSavedEnv = {};
        currentEnv = &env;
        upscaleIsNative = ActiveGSOptions.UpscaleMultiplier == 1.0f;
        mipmapEnabled = ActiveGSOptions.Mipmap;
        drawCounter = 0;
        transferCounter = 0;
        std::memset(localMemory.vm, 0, kGSMemoryBytes);
        traceEnv = &env;
        // Has to precede ResetState, which writes through currentVertexBuffer and
        // currentIndexBuffer; both are null until this call sets them.
        ResetBuffers();
        GSState::ResetState(false);
        InstallRegisterHandlers();
    } catch (...) {
        ReleaseBufferStorage();
        freeArray(transfer.buffer);
        throw;
    }
}

GSState::~GSState() {
    ReleaseBufferStorage();
    overlapDrawList.clear();
    overlapBoxes.clear();
    uploads.clear();
    dump.reset();
    freeArray(transfer.buffer);
}

// There is no return statement because the failure report is relied on not to come back.
bool GSState::IsCoverageAlphaSupported() {
    ReportAssertionFailure(kSource, __LINE__, "GSState::IsCoverageAlphaSupported", "Not implemented");
}

// A renderer that keeps no copies of local memory has nothing to do in these four, so they are
// empty rather than pure virtual.
void GSState::DropCachedTextures(bool, bool, bool) {}
void GSState::FlushTargetsToLocalMemory() {}
void GSState::OnLocalMemoryWritten(const GIFRegBITBLTBUF&, const GSRect&) {}
void GSState::OnLocalMemoryRead(const GIFRegBITBLTBUF&, const GSRect&, bool) {}

// Frees the arrays but leaves tail, count and maxVertices standing, so the buffers cannot take
// vertices again until ResetBuffers has run.
void GSState::ReleaseBufferStorage() {
    for (auto& vb : vertexBuffers) {
        freeArray(vb.vertices);
        freeArray(vb.scratch);
    }
    for (auto& ib : indexBuffers) freeArray(ib.indices);
    freeArray(expandVertices.vertices);
    freeArray(expandVertices.scratch);
    freeArray(expandIndices.indices);
}

// Drops all buffered vertices and returns to the minimum capacity: with maxVertices at 0,
// EnlargeVertexBuffers picks kGSMinVertices. The expand arrays are not freed here, since
// GrowBuffer replaces them.
void GSState::ResetBuffers() {
    drawBufferCount = 1;
    maxVertices = 0;
    for (int i = 0; i < 3; ++i) {
        freeArray(vertexBuffers[i].vertices);
        freeArray(vertexBuffers[i].scratch);
        freeArray(indexBuffers[i].indices);
        // Clearing the record also zeroes tail, and the index record's count likewise, so the
        // enlargement that follows has nothing to copy.
        vertexBuffers[i] = {};
        indexBuffers[i] = {};
        drawBufferSnapshots[i] = {};
        drawBufferSnapshots[i].dirtyRegisters = kSnapshotDirtyAtReset;
    }
    // EnlargeVertexBuffers reads tail and count through these two pointers, so they must be set
    // before it is called.
    currentVertexBuffer = &vertexBuffers[2];
    currentIndexBuffer = &indexBuffers[2];
    EnlargeVertexBuffers();
    CompactDrawBuffers();
}

// Grows every buffer by half, keeping stored vertices and indices. The first call gives n = 10000,
// so 320000 bytes per vertex array, 120000 per index array and maxVertices 9997. The next gives
// 9997 * 3 / 2 = 14995 and maxVertices 14992. Arrays move, so pointers into them taken earlier are
// invalid afterwards.
void GSState::EnlargeVertexBuffers() {
    const uint32_t n = std::max<uint32_t>(maxVertices * 3 / 2, kGSMinVertices);
    const size_t vertexBytes = size_t{n} * kVertexBytes;
    const size_t indexBytes = size_t{n} * kIndicesPerVertex * sizeof(uint16_t);
    for (auto& vb : vertexBuffers) {
        GrowBuffer(reinterpret_cast<void**>(&vb.vertices), size_t{vb.tail} * kVertexBytes, vertexBytes, true);
        GrowBuffer(reinterpret_cast<void**>(&vb.scratch), 0, vertexBytes, true);
    }
    for (auto& ib : indexBuffers)
        GrowBuffer(reinterpret_cast<void**>(&ib.indices), size_t{ib.count} * sizeof(uint16_t), indexBytes, false);
    // The amount kept in the expand arrays follows the current buffer's tail and count, not the
    // expand records' own fields.
    GrowBuffer(reinterpret_cast<void**>(&expandVertices.vertices), size_t{currentVertexBuffer->tail} * kVertexBytes,
               vertexBytes, true);
    GrowBuffer(reinterpret_cast<void**>(&expandIndices.indices), size_t{currentIndexBuffer->count} * sizeof(uint16_t),
               indexBytes, false);
    maxVertices = n - 3;
}

// Allocates a new array, copies and then frees the old one, even if the size is unchanged. The old
// capacity is not known here, so keptBytes must lie within it. A request for 100 bytes is rounded
// to 128.
void GSState::GrowBuffer(void** array, size_t keptBytes, size_t newBytes, bool vertexArray) {
    // Rounded to whole 32-byte units so that every array ends on its alignment.
    void* grown = allocateAligned((newBytes + 31) & ~size_t{31});
    if (!grown) {
        ConsoleErrorf("GS: failed to allocate %zu bytes for %s.", newBytes, vertexArray ? "vertices" : "indices");
        ReportAssertionFailure(kSource, __LINE__, "GrowBuffer", "Memory allocation failed");
    }
    // The first allocation has no old array and skips the copy. The minimum keeps the copy inside
    // the new array.
    if (*array && keptBytes != 0) std::memcpy(grown, *array, std::min(keptBytes, newBytes));
    freeAligned(*array);
    *array = grown;
}

// Rebuilds the tables from the live options. An option that chooses a handler here must also be
// tested in ApplyOptions, or changing it at run time would have no effect. The live vertex entries
// are lost, so SelectKickHandlers has to run before vertices are accepted again.
void GSState::InstallRegisterHandlers() {
    const bool uvHack = ActiveGSOptions.UvHackHandlers;
    std::fill(std::begin(packedHandlers), std::end(packedHandlers), &noOperation<const uint8_t*>);
    // PRIM, TEX0 and CLAMP hold their register value in the low 64 bits of the PACKED qword, so
    // the A+D handlers serve both forms. RGBA, STQ, UV and FOG are laid out differently and have
    // PACKED handlers of their own.
    packedHandlers[gif_reg::PRIM] = &WriteRegPRIM;
    packedHandlers[gif_reg::RGBA] = &WritePackedRGBA;
    packedHandlers[gif_reg::STQ] = &WritePackedSTQ;
    packedHandlers[gif_reg::UV] = uvHack ? &WritePackedUVHack : &WritePackedUV;
    packedHandlers[gif_reg::TEX0_1] = &WriteRegTEX0<0>;
    packedHandlers[gif_reg::TEX0_2] = &WriteRegTEX0<1>;
    packedHandlers[gif_reg::CLAMP_1] = &WriteRegCLAMP<0>;
    packedHandlers[gif_reg::CLAMP_2] = &WriteRegCLAMP<1>;
    packedHandlers[gif_reg::FOG] = &WritePackedFOG;
    packedHandlers[gif_reg::AD] = &WritePackedAD;
    packedHandlers[gif_reg::NOP] = &noOperation<const uint8_t*>;

    // GPU and software renderers have separate auto-flush settings. The answer becomes a template
    // argument, which spares each vertex kick an option test.
    const bool autoFlush =
        GSUsesGpuRenderer() ? ActiveGSOptions.AutoFlushLevel != 0 : ActiveGSOptions.SoftwareAutoFlush != 0;
    if (autoFlush)
        InstallPrimitiveHandlers<true>();
    else
        InstallPrimitiveHandlers<false>();

    struct Entry {
        uint8_t address;
        GSRegisterHandler handler;
    };
    // The XYZ registers are absent because their handler depends on the primitive type;
    // SelectKickHandlers fills them in. The template argument 0 or 1 picks the context for
    // registers that exist twice.
    const Entry entries[] = {
        {gs_reg::PRIM, &WriteRegPRIM},
        {gs_reg::RGBAQ, &WriteRegRGBAQ},
        {gs_reg::ST, &WriteRegST},
        {gs_reg::UV, uvHack ? &WriteRegUVHack : &WriteRegUV},
        {gs_reg::TEX0_1, &WriteRegTEX0<0>},
        {gs_reg::TEX0_2, &WriteRegTEX0<1>},
        {gs_reg::CLAMP_1, &WriteRegCLAMP<0>},
        {gs_reg::CLAMP_2, &WriteRegCLAMP<1>},
        {gs_reg::FOG, &WriteRegFOG},
        {gs_reg::RGBAQ_ALIAS, &WriteRegRGBAQ},
        {gs_reg::TEX1_1, &WriteRegTEX1<0>},
        {gs_reg::TEX1_2, &WriteRegTEX1<1>},
        {gs_reg::TEX2_1, &WriteRegTEX2<0>},
        {gs_reg::TEX2_2, &WriteRegTEX2<1>},
        {gs_reg::XYOFFSET_1, &WriteRegXYOFFSET<0>},
        {gs_reg::XYOFFSET_2, &WriteRegXYOFFSET<1>},
        {gs_reg::PRMODECONT, &WriteRegPRMODECONT},
        {gs_reg::PRMODE, &WriteRegPRMODE},
        {gs_reg::TEXCLUT, &WriteRegTEXCLUT},
        {gs_reg::SCANMSK, &WriteRegSCANMSK},
        {gs_reg::MIPTBP1_1, &WriteRegMIPTBP1<0>},
        {gs_reg::MIPTBP1_2, &WriteRegMIPTBP1<1>},
        {gs_reg::MIPTBP2_1, &WriteRegMIPTBP2<0>},
        {gs_reg::MIPTBP2_2, &WriteRegMIPTBP2<1>},
        {gs_reg::TEXA, &WriteRegTEXA},
        {gs_reg::FOGCOL, &WriteRegFOGCOL},
        {gs_reg::TEXFLUSH, &WriteRegTEXFLUSH},
        {gs_reg::SCISSOR_1, &WriteRegSCISSOR<0>},
        {gs_reg::SCISSOR_2, &WriteRegSCISSOR<1>},
        {gs_reg::ALPHA_1, &WriteRegALPHA<0>},
        {gs_reg::ALPHA_2, &WriteRegALPHA<1>},
        {gs_reg::DIMX, &WriteRegDIMX},
        {gs_reg::DTHE, &WriteRegDTHE},
        {gs_reg::COLCLAMP, &WriteRegCOLCLAMP},
        {gs_reg::TEST_1, &WriteRegTEST<0>},
        {gs_reg::TEST_2, &WriteRegTEST<1>},
        {gs_reg::PABE, &WriteRegPABE},
        {gs_reg::FBA_1, &WriteRegFBA<0>},
        {gs_reg::FBA_2, &WriteRegFBA<1>},
        {gs_reg::FRAME_1, &WriteRegFRAME<0>},
        {gs_reg::FRAME_2, &WriteRegFRAME<1>},
        {gs_reg::ZBUF_1, &WriteRegZBUF<0>},
        {gs_reg::ZBUF_2, &WriteRegZBUF<1>},
        {gs_reg::BITBLTBUF, &WriteRegBITBLTBUF},
        {gs_reg::TRXPOS, &WriteRegTRXPOS},
        {gs_reg::TRXREG, &WriteRegTRXREG},
        {gs_reg::TRXDIR, &WriteRegTRXDIR},
        {gs_reg::HWREG, &WriteRegHWREG},
        {gs_reg::SIGNAL, &noOperation<const uint8_t*>},
        {gs_reg::FINISH, &noOperation<const uint8_t*>},
        {gs_reg::LABEL, &noOperation<const uint8_t*>},
    };
    // Addresses without an entry end up ignoring their writes. This also wipes the four XYZ
    // entries of the previous selection.
    std::fill(std::begin(registerHandlers), std::end(registerHandlers), &noOperation<const uint8_t*>);
    for (const Entry& e : entries) registerHandlers[e.address] = e.handler;
}

// Copies the row of the current primitive type into the live tables, so a vertex write needs no
// test of the type. It must run again whenever the type, traceEnv or the kick tables change. The
// column order XYZF2, XYZF3, XYZ2, XYZ3 has to match the one the tables were filled in.
void GSState::SelectKickHandlers() {
    const uint32_t t = traceEnv->PRIM.prim();
    packedHandlers[gif_reg::XYZF2] = packedKickHandlers[t][0];
    packedHandlers[gif_reg::XYZF3] = packedKickHandlers[t][1];
    packedHandlers[gif_reg::XYZ2] = packedKickHandlers[t][2];
    packedHandlers[gif_reg::XYZ3] = packedKickHandlers[t][3];
    registerHandlers[gs_reg::XYZF2] = registerKickHandlers[t][0];
    registerHandlers[gs_reg::XYZF3] = registerKickHandlers[t][1];
    registerHandlers[gs_reg::XYZ2] = registerKickHandlers[t][2];
    registerHandlers[gs_reg::XYZ3] = registerKickHandlers[t][3];
    loopHandlers[0] = xyzf2LoopHandlers[t];
    loopHandlers[1] = xyz2LoopHandlers[t];
}

void GSState::ApplyOptions(const GSRenderOptions& previous) {
    const GSRenderOptions& live = ActiveGSOptions;
    mipmapEnabled = live.Mipmap;
    // These are the options InstallRegisterHandlers reads. Both auto-flush fields are compared
    // although a renderer uses one of them; the other costs at most a needless rebuild.
    if (previous.SoftwareAutoFlush != live.SoftwareAutoFlush || previous.AutoFlushLevel != live.AutoFlushLevel ||
        previous.UvHackHandlers != live.UvHackHandlers) {
        InstallRegisterHandlers();
        // The installation empties the live vertex entries; without a new selection every vertex write
        // would be lost until the next PRIM.
        SelectKickHandlers();
    }
}

// Caches the context's offset and empty-scissor answer by value, so it has to run again after a
// change to PRIM.CTXT, traceEnv or the derived scissor values.
void GSState::SelectCurrentContext() {
    currentContext = &traceEnv->ctx[traceEnv->PRIM.ctxt()];
    std::memcpy(contextOffset, currentContext->offsetVector, sizeof contextOffset);
    scissorEmpty = currentContext->ScissorEmpty();
}

void GSState::RefreshFrameDepthLayouts(GSContextRegisters& ctx) {
    const GIFRegFRAME frame = ctx.FRAME;
    const GIFRegZBUF zbuf = ctx.ZBUF;
    // Frame and depth bases count units of 32 blocks, while the layout takes a block number: base
    // 70 becomes block 2240.
    ctx.frameLayout = GSMakeBufferLayout(frame.fbp() * 32, frame.fbw(), frame.psm());
    // ZBUF has no width field; the depth buffer shares the frame's width.
    ctx.depthLayout = GSMakeBufferLayout(zbuf.zbp() * 32, frame.fbw(), zbuf.psm());
    // The low halves hold base, width and format. The write masks sit in the upper halves and do
    // not affect addresses, so they are cut off. The context only points at the table and does not
    // own it.
    ctx.pixelOffsets =
        &localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(frame.raw), static_cast<uint32_t>(zbuf.raw));
}

// Flushes first, while the buffered draws still have their registers, then zeroes the registers,
// derives the context values anew and empties the buffers.
void GSState::ResetState(bool hardReset) {
    FlushDraws(GSFlushReason::Reset);
    for (auto& p : gifPaths) p = {};
    currentVertex = {};
    env.ResetRegisters();
    localMemory.clut.Clear();

    traceEnv = &env;
    SelectCurrentContext();
    SelectKickHandlers();
    const bool fixedScissorUnset = !hardReset && GSUsesGpuRenderer();
    for (GSContextRegisters& ctx : env.ctx) {
        // Must come before the fill below, which it would otherwise overwrite. A zeroed SCISSOR
        // gives the rectangle 0, 0, 1, 1, one pixel rather than an empty area.
        ctx.RefreshScissor();
        if (fixedScissorUnset) std::fill(std::begin(ctx.scissorRectFixed), std::end(ctx.scissorRectFixed), -1);
        RefreshFrameDepthLayouts(ctx);
    }
    // The earlier selection copied the offset and scissor answer from before the refresh, so the
    // cached values are taken again.
    SelectCurrentContext();

    currentVertexBuffer->head = currentVertexBuffer->tail = currentVertexBuffer->next = 0;
    currentIndexBuffer->count = 0;
    scanmskOddLines = 0;
    textureFlushPending = 0;
    dirtyRegisters = 0;
    drawContextIndex = -1;
    primQueueState = 0;
    // Copied after the loop so that drawEnv receives the refreshed derived values along with the
    // zeroed registers.
    drawEnv = env;
    // Also gives back the memory of buffers that had grown, since they restart at the minimum
    // size.
    ResetBuffers();
    perfAtLastFrame.Reset();
    perfAtLastDraw.Reset();
}

void GSDrawEnvironment::ResetRegisters() {
    PRIM = {};
    PRMODE = 0;
    PRMODECONT = {};
    TEXCLUT = {};
    SCANMSK = {};
    TEXA = {};
    FOGCOL = {};
    DIMX = {};
    DTHE = {};
    COLCLAMP = {};
    PABE = {};
    BITBLTBUF = {};
    TRXDIR = {};
    TRXPOS = {};
    TRXREG = {};
    for (auto& c : ctx) c.ResetRegisters();
}

// The derived values still describe the old registers afterwards, until RefreshScissor and
// RefreshFrameDepthLayouts run, as they do in ResetState.
void GSContextRegisters::ResetRegisters() {
    XYOFFSET = {};
    TEX0 = {};
    TEX1 = {};
    CLAMP = {};
    MIPTBP1 = {};
    MIPTBP2 = {};
    SCISSOR = {};
    ALPHA = {};
    TEST = {};
    FBA = {};
    FRAME = {};
    ZBUF = {};
}

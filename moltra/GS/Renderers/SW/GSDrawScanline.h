#pragma once

// The scanline drawer: owns the function maps of setup and scanline functions and binds every draw to the
// functions its key selects. One drawer serves a rasterizer object and all of its workers. The JIT code
// area is one per process, so constructing a drawer discards whatever any drawer generated before.

#include <cstdint>
#include <string>

#include "moltra/GS/Renderers/SW/GSVirtualAlignedClass.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSFunctionMap.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"
#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"

namespace isa_native {

class GSDrawScanline : public GSVirtualAlignedClass<32> {
public:
    using SetupMap = GSCodeGeneratorFunctionMap<GSSetupPrimCodeGenerator, uint64_t, GSSetupPrimFunction>;
    using ScanlineMap = GSCodeGeneratorFunctionMap<GSDrawScanlineCodeGenerator, uint64_t, GSDrawScanlineFunction>;

    GSDrawScanline();
    ~GSDrawScanline() override;

    // Fills the draw's setup, scanline and (for antialiased draws) edge functions; false when one of them
    // cannot be had because the JIT code area is full. Submitting thread only.
    bool PrepareDraw(GSRasterizerData& data);
    // After PrepareDraw failed and every worker is idle: forgets every function and rewinds the code area.
    void ResetJitCache();

    // Binds a rasterizer's local record to a draw, before its first primitive.
    static void InitLocalForDraw(const GSRasterizerData& data, GSScanlineLocalData& local);
    // Fills a rectangle (right and bottom exclusive) of an untextured, unblended sprite of one colour and
    // one depth straight into the local memory, without the scanline pipeline.
    static void FillSpriteRect(const GSRect& rect, const GSVertexSW& v, const GSScanlineLocalData& local);
    // Whether the scanline function of a key is to be the C implementation (the process-wide selection file;
    // always under ThreadSanitizer).
    static bool UseCDrawScanlineFor(uint64_t key);
    static std::string DescribeScanlineKey(uint64_t key);
    // Prints a map's statistics table to standard output.
    static void DumpDrawStats(const GSFunctionMap<uint64_t, GSDrawScanlineFunction>& map);

    const SetupMap& SetupFunctions() const { return m_sp_map; }
    const ScanlineMap& ScanlineFunctions() const { return m_ds_map; }

private:
    SetupMap m_sp_map{"GSSetupPrim"};
    ScanlineMap m_ds_map{"GSDrawScanline"};
};

}  // namespace isa_native

// The draw: DrawPrimitives strings the phases together. Admission (GSRendererHWDrawAdmission.cpp) decides
// whether and how the batch is drawn, the source and the targets are resolved (GSRendererHWDrawSource.cpp,
// GSRendererHWDrawTargets.cpp) and prepared (GSRendererHWDrawPreparation.cpp), one draw record is configured
// and submitted (GSRendererHWDrawSubmission.cpp), and the texture cache learns what the draw changed
// (GSRendererHWDrawAfter.cpp).

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

GSPendingSourceGuard::~GSPendingSourceGuard() {
    if (ActiveTextureCache) ActiveTextureCache->DropPendingSource();
}

void GSRendererHW::DrawPrimitives() {
    // Declared first, so the draw's pool textures are back before the temporary source goes.
    GSPendingSourceGuard pendingSource;
    DrawState d;
    using Phase = DrawExit (GSRendererHW::*)(DrawState&);
    static constexpr Phase kPhases[] = {&GSRendererHW::AdmitDraw, &GSRendererHW::ResolveSource,
                                        &GSRendererHW::ResolveTargets, &GSRendererHW::PrepareTargets,
                                        &GSRendererHW::ConfigureAndSubmit};
    for (const Phase phase : kPhases) {
        switch ((this->*phase)(d)) {
        case DrawExit::Continue:
            continue;
        case DrawExit::End:
            return;
        case DrawExit::Cleanup:
            CleanupDraw(false);
            return;
        case DrawExit::Skipped:
            CleanupDraw(true);
            return;
        }
    }
    FinishDraw(d);
    CleanupDraw(false);
}

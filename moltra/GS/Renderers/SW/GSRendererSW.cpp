#include "moltra/GS/Renderers/SW/GSRendererSW.h"

#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace isa_native {

void GSRendererSW::RaisePageCounters(const GSPageWalker&, PageKind) {}

void GSRendererSW::LowerPageCounters(const GSPageWalker&, PageKind) {}

std::unique_ptr<GSRenderer> CreateGSRendererSW(int32_t) {
    return nullptr;
}

}  // namespace isa_native

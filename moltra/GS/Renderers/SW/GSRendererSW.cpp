#include "moltra/GS/Renderers/SW/GSRendererSW.h"

namespace isa_native {

void GSRendererSW::RaisePageCounters(const GSPageWalker&, PageKind) {}

void GSRendererSW::LowerPageCounters(const GSPageWalker&, PageKind) {}

}  // namespace isa_native

#pragma once

// Texture replacement and dumping for the hardware renderer. No replacement is loaded or dumped on this
// system: there is no folder scan, no loader and no worker, and the calls change nothing.

#include "moltra/GS/GSRenderOptions.h"

namespace GSTextureReplacements {

// Ends loading and dumping and frees what they hold; called before the renderer is destroyed.
void CloseAll();
// Starts or stops loading and dumping after the options changed from previous.
void ApplyOptionChanges(const GSRenderOptions& previous);
// Reads the replacement folder of the current disc again.
void RescanReplacementFolder();

}  // namespace GSTextureReplacements

#pragma once
// The optional VIF1 worker thread, as the rest of runtime/ee reaches it. With the worker off (the only mode until
// the worker lands) every barrier and retire returns at once.

#include <cstdint>

// Why a barrier is taken; the order is the worker's statistics index.
enum class Vif1BarrierKind : uint8_t { Vu1Mem, VifReg, GifStat, VifFifo, GifSubmit, Sync, Vsync, Other };

// Waits until every job submitted so far has finished, then retires their completions.
void vif1Barrier(Vif1BarrierKind kind);
// Moves finished channel completions into the DMA controller.
void vif1RetireCompletions();
void stopVif1Worker();
// True when the worker is on and started and the caller is not the worker thread itself.
bool vif1WorkerServesCaller();
// Channel starts of VIF1 (1) or GIF (2) handed to the worker and not yet retired.
uint32_t vif1InFlight(unsigned channel);

#pragma once
// The optional VIF1 worker thread, as the rest of runtime/ee reaches it. There is no worker thread here: every
// barrier and retire returns at once, channel starts are drained by their caller and VIF1-started VU1 programs
// run through the runtime's hooks.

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
// A VU1 program started by VIF1's MSCAL/MSCALF (at a byte address) or continued by MSCNT, run or queued by the
// worker; false when the caller must run it through its own hook.
bool ps2Vif1Mscal(uint32_t startAddress, uint32_t top, uint32_t itop);
bool ps2Vif1Mscnt(uint32_t top, uint32_t itop);

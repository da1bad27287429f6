#pragma once
// The runtime's side of the VU1 recompiler: a VIF1-started VU1 program offered to the mqvu layer, on the calling
// host thread. fbrst is an FBRST word and vpuStat a VPU status word (the calling context's on the "GameThread", the
// VIF1 worker's snapshot and word on the worker); start 0xFFFFFFFF continues the stopped program (MSCNT).
// True when the layer ran the program; false when the caller must run it on the runtime's own VU1 unit.

#include <cstdint>

class PS2Runtime;

bool tryMqvuVu1Program(PS2Runtime& runtime, uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top,
                       uint32_t itop);

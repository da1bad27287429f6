#pragma once
// The cabinet-output byte: the general-purpose output byte the game last sent to the arcade board's
// JVS I/O board. Bit 6 lights player 1's start lamp and bit 5 player 2's. The board's JVS output
// stores it (IOP side), the run loop clears it at start, and the cabinet output server reads it from
// its own thread; one process-wide atomic byte, no lock.

#include <cstdint>

inline constexpr uint8_t kCabinetLampP1Start = 1u << 6;
inline constexpr uint8_t kCabinetLampP2Start = 1u << 5;

// A plain atomic store of the byte as the board sent it.
void publishCabinetOutputByte(uint8_t value);
uint8_t cabinetOutputByte();

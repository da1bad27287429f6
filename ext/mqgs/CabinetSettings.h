#pragma once

// The two cabinet settings the renderer reads at every present and the settings code may change at any time:
// the light-gun border value and the CRT preset index. Each is one process-wide cell, set from its
// environment variable on the first read anywhere in the process; atomic, since the GS thread reads what the
// settings code stores.

#include <atomic>
#include <cstdint>

// ZOR7_CRT's preset: 1 "arcade", 2 "soft", 3 "sharp" (the whole value, case-sensitive); 0 for "off", any other
// value and none.
int32_t crtPresetFromName(const char* name);
// ZOR7_SINDEN_BORDER's border: the value's leading decimal integer when it is 100 or 150, else 0.
int32_t lightGunBorderFromText(const char* text);

// The light-gun border cell: 0 (none), 100 or 150.
std::atomic<int32_t>& sindenBorderValue();
// The CRT preset cell: 0 (none) or a row 1 to 3 of the CRT preset table.
std::atomic<int32_t>& crtPresetIndex();

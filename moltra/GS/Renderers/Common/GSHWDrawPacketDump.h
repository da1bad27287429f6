#pragma once

// The text dump of a hardware draw packet, written per draw when the draw dump is on.

#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

// The sections of one dump, in the order of the switches.
struct GSHWDrawDumpSections {
    bool ps = true;
    bool vs = true;
    bool blend = true;
    bool depth = true;
    bool sampler = true;
    bool alphaSecondPass = true;
    bool blendMultiPass = true;
    bool cbVs = true;
    bool cbPs = true;
};

// Writes the packet as indented text ("%05d_hwconfig.txt" files of the draw dump) in one write. A file that
// cannot be opened gets nothing and nothing is reported.
void DumpHWDrawPacket(const char* path, const GSHWDrawPacket& packet, const GSHWDrawDumpSections& sections = {});

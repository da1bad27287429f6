#pragma once
// A queued operation of the threaded CPU backend: a copy of everything the operation's direct work reads.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/gscpu/GSRasterRecords.h"

enum class GsCommandKind : uint8_t {
    DrawPrimitive = 0,
    LoadClut = 1,
    BeginTransfer = 2,
    TransferData = 3,
    TextureFlush = 4,
    ClearFramebuffer = 5,
    WritePixel = 6,
    CaptureFrame = 7,
};

// The parts a kind does not use stay harmless: Q is 1.0, the texture is 1 x 1 and no transfer is in progress.
struct GsCommand {
    GsCommandKind kind = GsCommandKind::DrawPrimitive;
    GsPrimitiveRecord primitive;
    GsTex0 tex0;
    GsTexClut texclut;
    GsTransferRegisters transfer;
    GSContext context;
    uint32_t values[6] = {};  // the clear colour; or PSM, block pointer, buffer width, x, y and value of a pixel write
    GsDisplayRequest display;
    std::vector<uint8_t> bytes;  // IMAGE data, owned

    GsCommand() {
        primitive.textureWidth = 1;
        primitive.textureHeight = 1;
    }
};

// A slot of the command queue. A draw, by far the most frequent command, is held as its record alone, which is all
// the GS thread reads of it; any other command is held whole beside it.
struct GsQueuedCommand {
    GsCommandKind kind = GsCommandKind::DrawPrimitive;
    GsPrimitiveRecord primitive;
    std::unique_ptr<GsCommand> other;  // null for a draw

    explicit GsQueuedCommand(const GsPrimitiveRecord& prim) : primitive(prim) {}
    explicit GsQueuedCommand(const GsCommand& command) : kind(command.kind) {
        if (kind == GsCommandKind::DrawPrimitive)
            primitive = command.primitive;
        else
            other = std::make_unique<GsCommand>(command);
    }
};

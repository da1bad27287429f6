#pragma once

// The device tests' helpers: a compiler stand-in that records every compile of a device, texture read-backs,
// and folders of shaders to set a device up on.

#include <map>
#include <string>
#include <vector>

#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/support/TempDir.h"

namespace windows_test {

struct RecordedCompile {
    std::string entry;
    std::string target;
    std::vector<std::pair<std::string, std::string>> defines;  // empty for none
    bool hasDefines = false;

    std::string define(const std::string& name) const;  // "" when absent
};

// Records each compile of the device's shader cache, then compiles with Wine's compiler unless the entry point
// is scripted to fail (E_FAIL with an error text) or to warn.
class RecordingCompiler {
public:
    explicit RecordingCompiler(GSDevice11& device);

    std::vector<RecordedCompile> compiles;
    std::map<std::string, std::string> failures;  // entry point -> error text
    std::map<std::string, std::string> warnings;  // entry point -> warning text
};

// The whole texture read back: rows of RowBytes(width) bytes each (block rows for block formats).
std::vector<uint8_t> ReadBack(GSDevice11& device, GSTexture11& texture);

// The back buffer as it is now (RGBA8 words, red in the low byte), between BeginPresent and FinishPresent.
std::vector<uint32_t> ReadBackBuffer(GSDevice11& device);

// A hardware draw of rectangles, each of one colour, over a size x size target on the mechanics shader: clip
// space from the 12.4 positions, no texture, depth test "always" without writes.
struct DrawBuilder {
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
    GSHWDrawPacket packet;

    DrawBuilder(GSTexture* color, GSTexture* depth, int32_t size);
    // Two triangles over the rectangle, at depth z.
    DrawBuilder& rect(const GSRect& r, uint32_t rgba, uint32_t z = 0);
    // The packet pointing at the vertices and indices.
    GSHWDrawPacket& done();
};

// A resources folder made for one test suite: a copy of a shader folder tree with files put over it (relative
// path, source path), removed on destruction.
class ResourceFolder {
public:
    ResourceFolder(const std::string& from, const std::vector<std::pair<std::string, std::string>>& overlays);
    std::string path() const { return m_folder.path().string(); }

private:
    testing_support::TempDir m_folder;
};

// The repository's own shader folder (its root, holding shaders/).
std::string RepositoryResources();

}  // namespace windows_test

#pragma once

// The texture replacements on the texture cache's test shell: a private textures folder, the headless device,
// helpers that make hash-cache keys and image files, and waits on the worker's queue.

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "common/FsUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacementsState.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"
#include "tests/support/TempDir.h"

namespace testing_support {

namespace fs = std::filesystem;

// The hash-cache key of a texture: its hashes, PSM, log2 sizes, region and TEXA.
inline GSTextureCache::HashCacheKey Key(uint64_t tex0Hash, uint64_t clutHash, uint32_t psm, uint32_t tw, uint32_t th,
                                        uint32_t regionWidth = 0, uint32_t regionHeight = 0, uint64_t texa = 0) {
    GSTextureCache::HashCacheKey key;
    key.TEX0Hash = tex0Hash;
    key.CLUTHash = clutHash;
    key.TEX0 = uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30;
    key.TEXA = texa;
    key.regionWidth = regionWidth;
    key.regionHeight = regionHeight;
    return key;
}

// A PNG file as libpng writes it: rows packed as the file stores them (16-bit samples big-endian).
struct PngFile {
    uint32_t width = 1;
    uint32_t height = 1;
    int colourType = PNG_COLOR_TYPE_RGBA;
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint8_t> rows = {};
    std::vector<png_color> palette = {};
    std::vector<uint8_t> paletteAlpha = {};  // tRNS of a palette file
    bool cutAfterHeader = false;             // the file ends after its header and a first, short data chunk
};

inline void WritePng(const fs::path& path, const PngFile& picture) {
    // Everything with a destructor exists before libpng's jump point, which is in this frame.
    const size_t rowBytes = picture.rows.size() / picture.height;
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) rows[y] = const_cast<png_bytep>(picture.rows.data() + y * rowBytes);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colourType,
                     picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (!picture.palette.empty())
            png_set_PLTE(png, info, picture.palette.data(), static_cast<int>(picture.palette.size()));
        if (!picture.paletteAlpha.empty())
            png_set_tRNS(png, info, picture.paletteAlpha.data(), static_cast<int>(picture.paletteAlpha.size()),
                         nullptr);
        png_write_info(png, info);
        if (picture.cutAfterHeader) {
            const uint8_t data[4] = {0x78, 0x9C, 0, 0};
            png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data, sizeof data);
        } else {
            png_write_image(png, rows.data());
            png_write_end(png, nullptr);
        }
    } else {
        ADD_FAILURE() << "libpng could not write " << path;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// RGBA8 pixels as a PNG of that colour type.
inline void WriteRgbaPng(const fs::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    WritePng(path, {width, height, PNG_COLOR_TYPE_RGBA, 8, false, rgba});
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Holds the running worker inside a job until released, so that jobs posted meanwhile stay queued.
class WorkerHold {
public:
    WorkerHold() {
        GSTextureReplacements::PostWorkerJob(
            [state = m_state]() {
                state->started.count_down();
                state->release.wait();
            },
            true);
        m_state->started.wait();
    }
    ~WorkerHold() { Release(); }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;
    void Release() {
        if (!m_released) m_state->release.count_down();
        m_released = true;
    }

private:
    struct State {
        std::latch started{1};
        std::latch release{1};
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_released = false;
};

class ReplacementTest : public TextureCacheTest {
protected:
    void SetUp() override {
        // The renderer the cache test makes opens the replacements of the running game: in the test's folder.
        m_folders = ActiveRendererFolders();
        ActiveRendererFolders().textures = temp.path().string();
        TextureCacheTest::SetUp();
        device->SetFeature(gs_device_feature::kDxtnTextures, true);
    }
    void TearDown() override {
        GSTextureReplacements::CloseAll();
        GSTextureReplacements::CancelQueuedWork();  // jobs a test queued without a worker
        ActiveRendererFolders() = m_folders;
        TextureCacheTest::TearDown();
    }

    fs::path GameFolder() const { return temp / GsHost::GetDiscSerial(); }
    fs::path ReplacementFolder() const { return GameFolder() / "replacements"; }
    fs::path DumpFolder() const { return GameFolder() / "dumps"; }

    // A 4 x 2 RGBA8 replacement under the file name (subfolders made as needed).
    fs::path AddReplacement(const std::string& fileName, uint8_t alpha = 0x40) {
        const fs::path path = ReplacementFolder() / fileName;
        fs::create_directories(path.parent_path());
        std::vector<uint8_t> rgba;
        for (uint8_t i = 0; i < 8; ++i) rgba.insert(rgba.end(), {i, uint8_t(i * 2), uint8_t(i * 3), alpha});
        WriteRgbaPng(path, 4, 2, rgba);
        return path;
    }

    // Sets the options, then opens the replacements for the game.
    void OpenWith(void (*configure)(GSRenderOptions&)) {
        configure(ActiveGSOptions);
        GSTextureReplacements::OpenForGame();
    }

    // Returns once the worker has run every job queued before this call.
    static void WaitForWorker() {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        GSTextureReplacements::PostWorkerJob([&done]() { done.set_value(); }, false);
        finished.wait();
    }

    static size_t QueuedJobs() {
        auto& w = GSTextureReplacements::detail::Worker();
        const std::lock_guard lock(w.workerLock);
        return w.workerQueue.size();
    }
    static bool WorkerRunning() {
        auto& w = GSTextureReplacements::detail::Worker();
        const std::lock_guard lock(w.workerLock);
        return w.workerRunning;
    }

    TempDir temp;

private:
    RendererFolders m_folders;
};

}  // namespace testing_support

#pragma once

// The folders a Direct3D 12 benchmark's device needs on libvkd3d, which has no HLSL compiler: a private runtime
// folder, a resources folder with the repository's shaders (and a stand-in for the hardware-draw shader, read at
// set-up only), and a cache folder holding the shader pairs the Windows test program compiles with Wine's
// compiler. Those come from CORVANE_D3D12_SHARED_CACHE, or else from the test build's folder, which `make test`
// fills. All below one temporary folder removed at the end; `RunOnDevice` makes the device in them. The program
// defines CORVANE_SHADER_DIR and CORVANE_D3D12_CACHE_DIR.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchScratch.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace bench {

class D3D12Scratch {
public:
    explicit D3D12Scratch(const char* name) : m_root(MakeScratchRoot(name)) {
        namespace fs = std::filesystem;
        fs::create_directories(m_root / "resources/shaders");
        for (const char* folder : {"dx11", "common"})
            fs::copy(fs::path(CORVANE_SHADER_DIR) / folder, m_root / "resources/shaders" / folder,
                     fs::copy_options::recursive);
        std::ofstream(m_root / "resources/shaders/dx11/tfx.fx") << "// read at set-up only\n";
        ActiveRendererFolders().resources = (m_root / "resources").string();
        const char* shared = getenv("CORVANE_D3D12_SHARED_CACHE");
        m_cacheSource = shared && *shared ? shared : CORVANE_D3D12_CACHE_DIR;
        fs::create_directories(m_root / "cache");
        for (const char* file : {"d3d12_shaders_sm51.idx", "d3d12_shaders_sm51.bin"}) {
            std::error_code missing;
            fs::copy_file(fs::path(m_cacheSource) / file, m_root / "cache" / file, missing);
        }
        ActiveRendererFolders().cache = (m_root / "cache").string();
    }
    ~D3D12Scratch() { std::filesystem::remove_all(m_root); }
    D3D12Scratch(const D3D12Scratch&) = delete;
    D3D12Scratch& operator=(const D3D12Scratch&) = delete;

    // Makes a device and gives body (which answers the exit status) the device, then shuts it down, before the
    // folders are removed. 1, said on stderr, when the device cannot be made.
    template <class Body>
    int RunOnDevice(Body&& body) const {
        GSDevice12 device;
        int status = 1;
        if (device.InitializeDevice(0, false))
            status = body(device);
        else
            ReportNoDevice();
        device.ShutdownDevice();
        return status;
    }

private:
    // What to say when the device cannot be made.
    void ReportNoDevice() const {
        std::fprintf(stderr,
                     "the Direct3D 12 device cannot be made; its shaders come from the cache folder %s, which the "
                     "Windows test program fills in `make test` (or set CORVANE_D3D12_SHARED_CACHE)\n",
                     m_cacheSource.c_str());
    }

    std::filesystem::path m_root;
    std::string m_cacheSource;
};

}  // namespace bench

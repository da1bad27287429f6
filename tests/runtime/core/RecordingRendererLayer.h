#pragma once
// A renderer layer that records what the runtime hands it, for tests that put it in the mqgs layer's place.

#include <array>
#include <memory>
#include <vector>

#include "runtime/core/RendererLayer.h"

struct RendererLayerLog {
    bool open = false;
    bool opensFromEnvironment = false;  // what openFromEnvironment answers (and then open becomes)
    int closes = 0;
    struct GifPost {
        int32_t path;
        std::vector<uint8_t> bytes;
    };
    std::vector<GifPost> gifPosts;
    std::vector<std::array<uint32_t, 3>> vsyncs;
};

class RecordingRendererLayer final : public RendererLayer {
public:
    explicit RecordingRendererLayer(std::shared_ptr<RendererLayerLog> log) : m_log(std::move(log)) {}

    bool isOpen() const override { return m_log->open; }
    void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) override {
        m_log->gifPosts.push_back({path, std::vector<uint8_t>(data, data + 16 * static_cast<size_t>(qwords))});
    }
    bool openFromEnvironment(const HostNativeWindow&) override { return m_log->open = m_log->opensFromEnvironment; }
    bool close() override {
        ++m_log->closes;
        const bool was = m_log->open;
        m_log->open = false;
        return was;
    }
    std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() override { return m_block; }
    void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) override {
        m_log->vsyncs.push_back({field, flag, wide});
    }
    void setCrosshair(int, int, float, float, int, int) override {}

private:
    std::shared_ptr<RendererLayerLog> m_log;
    std::array<uint8_t, kPrivilegedBlockBytes> m_block{};
};

#include "runtime/core/RendererLayer.h"

#include <array>

#include "ext/mqgs/Mqgs.h"

namespace {

static_assert(RendererLayer::kPrivilegedBlockBytes == kMqgsPrivilegedBlockBytes);

class MqgsRendererLayer final : public RendererLayer {
public:
    bool isOpen() const override { return mqgsIsOpen(); }
    void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) override {
        mqgsPushGifPacket(path, data, qwords);
    }
    bool openFromEnvironment(void* nativeWindow) override {
        return mqgsOpenFromEnvironment(nativeWindow, m_privileged.data());
    }
    bool close() override { return mqgsClose(); }
    std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() override { return m_privileged; }
    void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) override { mqgsPushVSync(field, flag, wide); }
    void setCrosshair(int player, int style, float x, float y, int sizePercent, int thicknessPercent) override {
        mqgsSetCrosshair(player, style, x, y, sizePercent, thicknessPercent);
    }

private:
    alignas(16) std::array<uint8_t, kPrivilegedBlockBytes> m_privileged{};
};

}  // namespace

std::unique_ptr<RendererLayer> makeMqgsRendererLayer() {
    return std::make_unique<MqgsRendererLayer>();
}

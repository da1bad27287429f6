#pragma once
// The drawing backend the GS front end holds by owning pointer, and its one implementation, the CPU
// GS backend.
//
// The drawing operations (primitives, CLUT loads, transfers, display read-back, pixel access)
// take the GS front end's records and join this interface together with them.

#include <cstdint>
#include <vector>

class GSRasterBackend {
public:
    virtual ~GSRasterBackend() = default;

    // Binds the 4 MiB GS local memory (null with size 0 detaches). Throws std::invalid_argument
    // for a non-null memory below 4 MiB. Waits for queued work and resets on the new memory.
    virtual void AttachMemory(uint8_t* memory, uint32_t size) = 0;
    // Waits for queued work, flushes the pending batch and resets page, CLUT and transfer state.
    virtual void Reset() = 0;
    // Host-to-local image data for the transfer in progress; null or empty is ignored.
    virtual void WriteTransfer(const uint8_t* data, uint32_t size) = 0;
    virtual void Flush() = 0;
    virtual void TextureFlush() = 0;
    // Mode: 0 FINISH, 2 display read-back, 4 reset and backend replacement.
    virtual void Sync(uint8_t mode) = 0;
    // Waits for queued work and copies the whole local memory.
    virtual void CopyLocalMemory(std::vector<uint8_t>& out) = 0;
};

class alignas(64) GSCpuBackend final : public GSRasterBackend {
public:
    static constexpr uint32_t kLocalMemorySize = 0x40'0000;

    GSCpuBackend() = default;
    ~GSCpuBackend() override;

    // Starts or stops the backend's "GSThread".
    void SetThreaded(bool threaded);
    bool IsThreaded() const { return m_threaded; }

    void AttachMemory(uint8_t* memory, uint32_t size) override;
    void Reset() override;
    void WriteTransfer(const uint8_t* data, uint32_t size) override;
    void Flush() override;
    void TextureFlush() override;
    void Sync(uint8_t mode) override;
    void CopyLocalMemory(std::vector<uint8_t>& out) override;

    uint8_t* AttachedMemory() const { return m_memory; }
    uint64_t ResetCount() const { return m_resets; }

private:
    uint8_t* m_memory = nullptr;
    uint32_t m_size = 0;
    bool m_threaded = false;
    uint64_t m_resets = 0;
};

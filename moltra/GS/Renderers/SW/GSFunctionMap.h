#pragma once

// Maps from a 64-bit pipeline key to the function that serves it. A GSCodeGeneratorFunctionMap has its
// code generator emit a missing function into the JIT code area; every key also has an entry of statistics
// counters for the draw-statistics table.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"

// FNV-1a over the 8 bytes of a key, lowest byte first.
struct GSKeyHash {
    size_t operator()(uint64_t key) const {
        uint64_t h = 0xCBF29CE484222325ull;
        for (int i = 0; i < 8; ++i) {
            h ^= (key >> (8 * i)) & 0xFF;
            h *= 0x100000001B3ull;
        }
        return static_cast<size_t>(h);
    }
};

inline constexpr size_t kGSFunctionMapBuckets = 8;

template <typename Key, typename F>
class GSFunctionMap {
public:
    struct Entry {
        uint64_t frame = ~uint64_t{0};  // last frame counted
        uint64_t frames = 0;
        uint64_t prims = 0;
        uint64_t ticks = 0;
        uint64_t pixels = 0;          // pixels drawn
        uint64_t pixels_covered = 0;  // pixels covered
        F function = nullptr;
    };
    static_assert(sizeof(Entry) == 56);

    GSFunctionMap() : m_entries(kGSFunctionMapBuckets, GSKeyHash{}) { m_entries.max_load_factor(1.0f); }
    virtual ~GSFunctionMap() = default;
    GSFunctionMap(const GSFunctionMap&) = delete;
    GSFunctionMap& operator=(const GSFunctionMap&) = delete;

    // The function a key gets when it is first looked up; null when none can be had.
    virtual F LookupOrGenerate(Key key) = 0;

    // The entry of the key becomes current; a new key gets an entry holding LookupOrGenerate's function.
    F Lookup(Key key) {
        m_current = nullptr;
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            auto entry = std::make_unique<Entry>();
            entry->function = LookupOrGenerate(key);
            it = m_entries.emplace(key, std::move(entry)).first;
        }
        m_current = it->second.get();
        return m_current->function;
    }

    // Forgets every entry (and, in the generating map, every generated function).
    void Clear() {
        m_current = nullptr;
        m_entries.clear();
    }

    Entry* CurrentEntry() const { return m_current; }
    size_t EntryCount() const { return m_entries.size(); }

    std::vector<std::pair<Key, Entry>> Entries() const {
        std::vector<std::pair<Key, Entry>> out;
        out.reserve(m_entries.size());
        for (const auto& [key, entry] : m_entries) out.emplace_back(key, *entry);
        return out;
    }

private:
    std::unordered_map<Key, std::unique_ptr<Entry>, GSKeyHash> m_entries;
    Entry* m_current = nullptr;
};

// Ends the process: the generator of a map could not encode the function of a key.
[[noreturn]] void GSReportEncoderError(const std::string& mapName, uint64_t key, int error);

// G is a code generator: G(key, code, maxSize) with EmitRoutine(), getCode() and getSize(), whose encoder
// errors G::TakeEncoderError() reads and clears.
template <typename G, typename Key, typename F>
class GSCodeGeneratorFunctionMap final : public GSFunctionMap<Key, F> {
public:
    // The most code one generated function may take.
    static constexpr size_t kMaxFunctionBytes = 8192;

    explicit GSCodeGeneratorFunctionMap(std::string name)
        : m_name(std::move(name)), m_code(kGSFunctionMapBuckets, GSKeyHash{}) {
        m_code.max_load_factor(1.0f);
    }

    F LookupOrGenerate(Key key) override {
        if (auto it = m_code.find(key); it != m_code.end()) return it->second;
        uint8_t* code = GSJitCodeArea::WritePtr(kMaxFunctionBytes);
        if (!code) return nullptr;
        G generator(key, code, kMaxFunctionBytes);
        generator.EmitRoutine();
        // Half-written code is never run, and the error would otherwise empty every later function.
        if (const int error = G::TakeEncoderError()) GSReportEncoderError(m_name, static_cast<uint64_t>(key), error);
        GSJitCodeArea::Commit(generator.getSize());
        const F function = reinterpret_cast<F>(const_cast<uint8_t*>(generator.getCode()));
        m_code.emplace(key, function);
        return function;
    }

    void Clear() {
        m_code.clear();
        GSFunctionMap<Key, F>::Clear();
    }

    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    std::unordered_map<Key, F, GSKeyHash> m_code;
};

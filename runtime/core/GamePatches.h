#pragma once
// Call-site game patches: the translated game corrected, tuned and instrumented without changing its code.
// Every guest call or jump through the branch dispatcher passes, before the dispatch itself, the checks keyed on
// its target pc (and sometimes its source pc or ra); a matching check reads or rewrites the calling thread's
// registers or fixed game data in RDRAM, or finishes the dispatch itself. The same unit keeps the music and
// voice mix records, the gun-shot counters behind the recoil outputs, the boss-setup file, the practice-records
// file and the model-strip repair of the cycle-accounting path.
//
// Runs on the game thread. Only the checks the switches enable are in the table, which is selected by target pc
// with one hash probe; with every switch off a dispatch costs that one probe.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/core/HostOptions.h"

class GuestHeap;

// The switches of the patches, each read once.
struct GamePatchSwitches {
    bool arcade = false;                // ZOR7_IOPRP_PROBE: the arcade patches
    bool hidden = false;                // ZOR7_HIDDEN_PROBE
    std::optional<uint8_t> difficulty;  // ZOR7_DIFFICULTY "A".."I" as the cabinet's byte (letter - 'A') * 2
    bool traceDifficulty = false;       // hidden
    bool traceHeap = false;
    bool keepLives = false;  // hidden ZOR7_TEST_KEEP_LIVES
    bool traceSync = false;
    bool traceAudio = false;
    bool traceStage = false;
    bool traceBufram = false;
    bool smokePlay = false;
    bool play = false;                  // ZOR7_PLAY is set
    int practiceChapter = 0;            // 1-6 with ZOR7_PLAY, else 0
    std::string practiceEntry;          // only with a practice chapter
    int testChapter = 0;                // hidden ZOR7_TEST_CHAPTER
    bool testRoute = false;             // hidden ZOR7_TEST_ROUTE
    bool firstRouteTest = false;        // ZOR7_TEST_CH3_FIRST_ROUTE with the route test
    std::filesystem::path recordsPath;  // ZOR7_PRACTICE_RECORDS
    bool stopAfterBoss = false;
    bool stopAtRanking = false;
    bool traceModel = false;
    float aspectScale = 1.0f;  // display aspect ratio * 0.75
    int32_t musicVolumeOffset = 0;
    int32_t voiceVolumeOffset = 0;

    int chapterOverride() const { return practiceChapter ? practiceChapter : testChapter; }
    uint32_t routeValue() const;
};

// ZOR7_PRACTICE_CHAPTER: its digit when ZOR7_PLAY is set and the value is one character '1'-'6', else 0.
int practiceChapterFrom(const EnvironmentLookup& env);
GamePatchSwitches readGamePatchSwitches(const EnvironmentLookup& env, float displayAspect,
                                        const StartupOptions& startup);

// One of the game's two sound mixes (music, voice) as the volume patch and the per-vblank step see it.
struct MixRecord {
    uint32_t handleAddress = 0;  // the game's stream-handle word
    int32_t offset = 0;          // configured offset in 0.1 dB; 0 unchanged, -999 mute
    uint32_t lastHandle = 0;
    int32_t lastRequested = 0;
    int32_t offsetInForce = 0;
};

// Boss-setup table entry, one per chapter.
struct BossSetupEntry {
    uint8_t phase = 0;
    uint8_t subPhase = 0;
    uint32_t scene = 0;
    uint32_t tailSource = 0;  // RDRAM offset
    uint32_t tailCount = 0;   // words
    std::vector<uint32_t> data;
};
struct BossSetupTable {
    std::array<BossSetupEntry, 6> entries;
    bool complete = false;
};
inline constexpr const char* kBossSetupFileName = "zor7-boss-setup.bin";
// The table from the file's bytes: complete only with the magic, six entries in range and nothing after them.
BossSetupTable parseBossSetup(const std::vector<uint8_t>& bytes);
void loadBossSetupFile(BossSetupTable& table);

enum class PatchVerdict : uint8_t {
    Continue,        // go on with the dispatch
    TraceAfterCall,  // go on, and call afterCall once the callee returned
    FinishTrue,      // ctx pc = the return address, the dispatch answers true
    FinishFalse,     // the dispatch answers false (a stop was requested)
};

struct PatchSite {
    uint8_t* rdram;
    R5900Context* ctx;
    uint32_t target;
    uint32_t source;
    uint32_t returnAddress;
    uint32_t kind;
    uint64_t tick;  // the scheduler's vblank count
};

class GamePatches {
public:
    GamePatches(GuestHeap& heap, GunShotCounters& shots, std::function<void()> requestStop);

    // Fixes the switches for the run and builds the table of enabled checks; every run-once flag starts clear.
    void configure(const GamePatchSwitches& switches);
    const GamePatchSwitches& switches() const { return m_switches; }

    // Whether any check may match a dispatch to target (the dispatcher's hot-path test).
    bool mayApply(uint32_t target) const { return m_unkeyedRows != 0 || findKeyed(target) != nullptr; }
    // The checks, in their order, for one dispatch (ctx pc is the target already).
    PatchVerdict beforeDispatch(const PatchSite& site);
    // The trace line after a traced call.
    void afterCall(const PatchSite& site);

    // The model-strip repair and trace of the cycle-accounting path. current is the scheduler's current thread
    // context (may be null); yielding says whether the cycle charge asked for a yield.
    void onCycles(uint8_t* rdram, R5900Context* current, bool yielding);
    // Whether onCycles has anything to do (the cycle-accounting path's test).
    bool watchesCycles() const { return m_switches.play || (m_switches.traceModel && !m_stripTraced); }

    std::array<MixRecord, 2>& mixRecords() { return m_mix; }  // music, voice
    uint64_t playStartTick() const { return m_playStartTick; }
    const BossSetupTable& bossSetup() const { return m_bossTable; }

private:
    static constexpr uint32_t kSlotBits = 7;
    struct KeyedSlot {
        uint32_t target = 0;  // 0: empty
        uint16_t first = 0;   // into m_rows
        uint16_t count = 0;
    };
    static uint32_t slotOf(uint32_t target) { return (target * 0x9E37'79B1u) >> (32 - kSlotBits); }
    const KeyedSlot* findKeyed(uint32_t target) const {
        for (uint32_t i = slotOf(target);; i = (i + 1) & ((1u << kSlotBits) - 1)) {
            const KeyedSlot& slot = m_slots[i];
            if (slot.target == 0) return nullptr;
            if (slot.target == target) return &slot;
        }
    }

    struct Check;
    PatchVerdict run(uint8_t row, const PatchSite& site);
    void bossSetup(const PatchSite& site);
    void routeChoice(const PatchSite& site);
    void practiceRecord(const PatchSite& site);
    void volumeMix(MixRecord& record, const char* name, const PatchSite& site);
    void traceHeapFailure(const PatchSite& site);
    const BossSetupEntry* bossEntry();

    GuestHeap& m_heap;
    GunShotCounters& m_shots;
    std::function<void()> m_requestStop;
    GamePatchSwitches m_switches;

    std::array<KeyedSlot, 1u << kSlotBits> m_slots{};
    std::vector<uint8_t> m_rows;     // row numbers grouped by target, in order
    std::vector<uint8_t> m_unkeyed;  // rows keyed on source pcs or target ranges, in order
    size_t m_unkeyedRows = 0;

    std::array<MixRecord, 2> m_mix{};
    BossSetupTable m_bossTable;
    bool m_bossTableLoaded = false;
    std::optional<const BossSetupEntry*> m_bossEntry;

    // Run-once flags and counters of the run.
    bool m_faceShown = false;
    bool m_chapterApplied = false;
    bool m_bossApplied = false;
    bool m_attractShown = false;
    bool m_stageStarted = false;
    bool m_recordDone = false;
    bool m_continued = false;
    uint32_t m_activeFrames = 0;
    uint64_t m_lastCountedTick = ~uint64_t{0};
    uint64_t m_playStartTick = 0;
    bool m_strippedOnce = false;
    bool m_stripTraced = false;
    uint32_t m_zombieLines = 0;
    uint32_t m_audioLines = 0;
    std::array<uint32_t, 2> m_shotLines{};
    uint32_t m_modelLines = 0;
    uint32_t m_textureLines = 0;
    uint32_t m_bufferLines = 0;
    uint32_t m_screenLines = 0;
    uint32_t m_eventLines = 0;
    uint32_t m_lastEventTarget = 0, m_lastEventCommand = 0;
    bool m_eventPrinted = false;
    uint32_t m_lastWaitCommand = 0;
    uint64_t m_lastWaitTick = 0;
    bool m_waitPrinted = false;
    std::array<uint32_t, 3> m_lastWaiting{};
    bool m_waitingPrinted = false;
    uint8_t m_lastTriggerByte = 0;
};

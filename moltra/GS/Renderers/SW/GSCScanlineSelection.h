#pragma once

// The user-edited file that chooses, per scanline key, the C implementation over generated code. Each line
// is "<key in hexadecimal> <Y or N> <description>"; every key the renderer asks about is added with N, so
// the file lists the keys a game uses and a user switches one by changing its N to Y. The file is read while
// no choice is known (in practice once per process) and rewritten whenever a new key is added.
//
// The file is rewritten only when it is absent or every non-blank line has the form of a choice; a file
// holding anything else is left as it is and the choices are kept in memory. A rewrite goes through a
// temporary file renamed over the old one, so an interrupted write never leaves a truncated file.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class GSCScanlineSelection {
public:
    // No path: no file is touched and every key gets false.
    explicit GSCScanlineSelection(std::optional<std::string> path);

    // True when the key is to use the C implementation. Callable from any thread.
    bool UseCFor(uint64_t key);

    // The selection named by USE_C_DRAW_SCANLINE, read once per process.
    static GSCScanlineSelection& Process();

private:
    void readFile();
    void writeFile();

    std::optional<std::string> m_path;
    std::mutex m_mutex;
    std::map<uint64_t, bool> m_choices;
    bool m_foreignFile = false;  // the file holds text that is not ours: it is never rewritten
};

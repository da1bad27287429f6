/*
 * Answers, for a scanline key, whether the C implementation is to be used, from a map held in
 * memory and backed by a text file. UseCFor does its work under the mutex: it reads the file while
 * the map is empty, looks the key up, and adds an unknown key as false before rewriting the file.
 * readFile and writeFile take no lock themselves and rely on the one UseCFor holds. Once readFile
 * marks the file as foreign, new keys stay in memory only.
 */
#include "moltra/GS/Renderers/SW/GSCScanlineSelection.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"

namespace {

// A carriage return counts as blank, so empty lines of a file with CRLF endings are not taken for
// foreign text.
bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

}  // namespace

GSCScanlineSelection::GSCScanlineSelection(std::optional<std::string> path) : m_path(std::move(path)) {}

GSCScanlineSelection& GSCScanlineSelection::Process() {
    // A local static is initialised once even when several threads arrive together, so the
    // variable is read on the first call only.
    static GSCScanlineSelection selection([] {
        const char* path = std::getenv("USE_C_DRAW_SCANLINE");
        return path ? std::optional<std::string>(path) : std::nullopt;
    }());
    return selection;
}

bool GSCScanlineSelection::UseCFor(uint64_t key) {
    if (!m_path) return false;
    std::lock_guard lock(m_mutex);
    // The file must be read before the new key is added, or the rewrite below would drop the
    // choices it holds. The map is not empty afterwards, so later edits wait for the next process.
    if (m_choices.empty()) readFile();
    if (auto it = m_choices.find(key); it != m_choices.end()) return it->second;
    m_choices.emplace(key, false);
    if (!m_foreignFile) writeFile();
    return false;
}

void GSCScanlineSelection::readFile() {
    // An absent file is ours to create; anything else must be a regular file of choices we can read.
    std::error_code ec;
    const auto status = std::filesystem::status(*m_path, ec);
    if (!std::filesystem::exists(status)) return;
    std::optional<std::string> text;
    if (std::filesystem::is_regular_file(status)) text = FsUtil::ReadTextFile(m_path->c_str());
    if (!text) {
        if (!m_foreignFile)
            ConsoleWarningf("C draw scanline usage config %s is not a readable file; it is left untouched",
                            m_path->c_str());
        m_foreignFile = true;
        return;
    }
    bool foreign = false;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        // A last line without a newline runs to the end of the text.
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        start = end + 1;
        unsigned long long key = 0;
        char flag = 0;
        // Only the first two fields are read and the description is ignored: "00000000000000AB Y
        // fpsm:0" gives key 0xAB and flag Y.
        if (std::sscanf(line.c_str(), "%llx %c", &key, &flag) != 2) {
            if (isBlank(line)) continue;
            ConsoleWarningf("Failed to process line %s", line.c_str());
            foreign = true;
            continue;
        }
        if (flag != 'Y' && flag != 'y' && flag != 'N' && flag != 'n')
            ConsoleWarningf("Failed to parse %s: Not y/n", line.c_str());
        // When a key appears twice, the later line wins.
        m_choices[key] = flag == 'Y' || flag == 'y';
    }
    if (foreign && !m_foreignFile)
        ConsoleWarningf("C draw scanline usage config %s holds other text; it is left untouched", m_path->c_str());
    m_foreignFile = m_foreignFile || foreign;
}

void GSCScanlineSelection::writeFile() {
    std::string text;
    for (const auto& [key, useC] : m_choices) {
        char head[32];
        std::snprintf(head, sizeof(head), "%016llX %c ", static_cast<unsigned long long>(key), useC ? 'Y' : 'N');
        text += head;
        text += isa_native::GSDrawScanline::DescribeScanlineKey(key);
        text += '\n';
    }

    // A fresh name beside the file, so that no other file is overwritten on the way.
    std::FILE* file = nullptr;
    std::string temporary;
    std::random_device random;
    // The exclusive mode fails with EEXIST when the name is taken, and only then is another random
    // name tried; other errors end the loop.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), ".%08x.tmp", static_cast<unsigned>(random()));
        temporary = *m_path + suffix;
        file = FsUtil::OpenFile(temporary.c_str(), "wx");
        if (!file && errno != EEXIST) break;
    }
    if (!file) {
        ConsoleWarningf("Failed to write C draw scanline usage config: %s", std::strerror(errno));
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Saved at once because fclose may change errno. The file is closed even after a failed write,
    // and a failing close counts as a failed write, since buffered bytes may only reach the disk
    // then.
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written) {
        ConsoleWarningf("Failed to write C draw scanline usage config: %s",
                        std::strerror(written ? errno : writeError));
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        return;
    }
    std::error_code ec;
    // Until this succeeds the old file is unchanged; on failure only the temporary file is
    // removed.
    std::filesystem::rename(temporary, *m_path, ec);
    if (ec) {
        ConsoleWarningf("Failed to write C draw scanline usage config: %s", ec.message().c_str());
        std::filesystem::remove(temporary, ec);
    }
}

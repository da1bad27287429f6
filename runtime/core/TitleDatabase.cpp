/*
 * Turns a fixed table of serial and title rows into a hash map, built on the first titleDatabase()
 * call and shared by the later ones.
 */
#include "runtime/core/TitleDatabase.h"

namespace {

constexpr TitleRow kTitleRows[] = {
    {"DEMOELF", "Corvane demo"},  // the bundled demo guest, demo.elf
};

}  // namespace

TitleDatabase buildTitleDatabase(std::span<const TitleRow> rows) {
    TitleDatabase titles;
    for (const auto& row : rows) titles.emplace(std::string(row.serial), std::string(row.title));
    return titles;
}

const TitleDatabase& titleDatabase() {
    static const TitleDatabase titles = buildTitleDatabase(kTitleRows);
    return titles;
}

/*
 * Holds one process-wide HostPaths record in a function-local static and replaces it through
 * storeHostPaths. configureHostPathsForElf edits a copy and stores that, so its paths get the same
 * normalising and fallbacks as a record handed in directly. hostPaths() returns a reference to the
 * record itself, so a later store shows through references already taken.
 */
#include "runtime/iop/HostPaths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

HostPaths defaultHostPaths() {
    std::error_code error;
    fs::path current = fs::current_path(error);
    current = error ? fs::path(".") : current.lexically_normal();
    return HostPaths{{}, current, current, current, current / "mc0", {}};
}

HostPaths& hostPathsRecord() {
    static HostPaths paths = defaultHostPaths();
    return paths;
}

}  // namespace

const HostPaths& hostPaths() {
    return hostPathsRecord();
}

fs::path normalizeHostPath(const fs::path& path) {
    if (path.empty()) return path;
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? path.lexically_normal() : absolute.lexically_normal();
}

void storeHostPaths(HostPaths paths) {
    for (fs::path* p : {&paths.elfPath, &paths.elfFolder, &paths.hostRoot, &paths.discRoot, &paths.memoryCardFolder,
                        &paths.cdImagePath})
        *p = normalizeHostPath(*p);
    // elfFolder comes first because the three roots below fall back to it.
    if (paths.elfFolder.empty() && !paths.elfPath.empty()) paths.elfFolder = paths.elfPath.parent_path();
    if (paths.hostRoot.empty()) paths.hostRoot = paths.elfFolder;
    if (paths.discRoot.empty()) paths.discRoot = paths.elfFolder;
    if (paths.memoryCardFolder.empty()) paths.memoryCardFolder = paths.elfFolder / "mc0";
    hostPathsRecord() = std::move(paths);
}

void configureHostPathsForElf(const std::string& elfPath) {
    HostPaths paths = hostPaths();
    paths.elfPath = normalizeHostPath(fs::path(elfPath));
    // With an empty elfPath the earlier elfFolder stays and the roots are set from it; cdImagePath
    // is carried over by the copy.
    if (!paths.elfPath.empty()) paths.elfFolder = paths.elfPath.parent_path();
    if (!paths.elfFolder.empty()) {
        paths.hostRoot = paths.elfFolder;
        paths.discRoot = paths.elfFolder;
        paths.memoryCardFolder = paths.elfFolder / "mc0";
    }
    storeHostPaths(std::move(paths));
}

/*
 * Derives the default folder set from the directory of the running program and keeps one
 * changeable copy for the process.
 */
#include "ext/mqgs/RendererFolders.h"

#include "common/FsUtil.h"
#include "common/PathUtil.h"

RendererFolders DefaultRendererFolders() {
    const std::string program(PathUtil::GetDirectory(FsUtil::GetProgramPath()));
    RendererFolders f;
    f.programRoot = f.dataRoot = program;
    f.configuredResources = f.resources = PathUtil::Join(program, "resources");
    f.configuredCache = f.cache = PathUtil::Join(program, "cache");
    f.snapshots = PathUtil::Join(program, "snaps");
    f.videos = PathUtil::Join(program, "videos");
    f.textures = PathUtil::Join(program, "textures");
    return f;
}

// Callers get a reference to the shared set, so a change made through it is seen by every later
// reader; nothing here locks it.
RendererFolders& ActiveRendererFolders() {
    static RendererFolders folders = DefaultRendererFolders();
    return folders;
}

#pragma once

// The renderer's folders, shared by the GS core, the devices and the texture replacements.

#include <string>

struct RendererFolders {
    std::string programRoot;
    std::string dataRoot;
    std::string configuredResources;
    std::string resources;  // where shader sources are read
    std::string configuredCache;
    std::string cache;
    std::string snapshots;
    std::string videos;
    std::string textures;
};

// Every folder below the program's own: "resources", "cache", "snaps", "videos" and "textures".
RendererFolders DefaultRendererFolders();
// The process-wide set (GS thread); it starts as DefaultRendererFolders().
RendererFolders& ActiveRendererFolders();

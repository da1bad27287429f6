/*
 * Forwards the renderer's user-interface calls to one installed overlay held in an atomic pointer.
 */
#include "ext/mqgs/ImGuiManager.h"

#include <atomic>

namespace ImGuiManager {

namespace {

std::atomic<ImGuiOverlay*> g_overlay{nullptr};

}  // namespace

void InstallOverlay(ImGuiOverlay* overlay) {
    g_overlay.store(overlay);
}

bool Initialize() {
    // Loading the pointer once makes the test and the call use the same overlay. The load does not
    // keep that object alive, so it must outlast any call in progress.
    ImGuiOverlay* overlay = g_overlay.load();
    return !overlay || overlay->Initialize();
}

void Shutdown() {
    if (ImGuiOverlay* overlay = g_overlay.load()) overlay->Shutdown();
}

void WindowResized() {
    if (ImGuiOverlay* overlay = g_overlay.load()) overlay->WindowResized();
}

void NewFrame() {
    if (ImGuiOverlay* overlay = g_overlay.load()) overlay->NewFrame();
}

void DrawOverlays() {
    if (ImGuiOverlay* overlay = g_overlay.load()) overlay->DrawOverlays();
}

void DiscardFrame() {
    if (ImGuiOverlay* overlay = g_overlay.load()) overlay->DiscardFrame();
}

UiDrawFrame TakeDrawFrame() {
    ImGuiOverlay* overlay = g_overlay.load();
    return overlay ? overlay->TakeDrawFrame() : UiDrawFrame{};
}

ImGuiTextureList* TextureList() {
    return ImGuiTextureList::ForCurrentContext();
}

}  // namespace ImGuiManager

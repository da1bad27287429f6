#pragma once
// The IOP printf engine shared by sysclib's sprintf and stdio's printf family. Every conversion is
// formatted by the host's C formatting from a conversion text the engine builds itself (never from the
// guest's format), one conversion at a time; every integer argument is 32 bits and there is no floating
// point.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"

namespace orun::iop::detail {

// The next 32-bit argument on every call; never exhausted.
using IopPrintfArgs = std::function<uint32_t()>;

// Arguments from the caller's registers from index first: index i <= 3 is register a_i, index i >= 4
// the word at sp + 4i.
IopPrintfArgs registerPrintfArgs(IopBus& bus, const IopCpuState& caller, uint32_t first);
// Arguments as consecutive 32-bit words from a guest address (a va_list).
IopPrintfArgs listPrintfArgs(IopBus& bus, uint32_t address);

// Widths and precisions, from digits or '*', are capped at this before anything is sized, so a guest
// format cannot make the host build huge texts.
constexpr uint32_t kIopPrintfMaxField = 4096;

std::string formatIopPrintf(IopBus& bus, std::string_view format, const IopPrintfArgs& next);

}  // namespace orun::iop::detail

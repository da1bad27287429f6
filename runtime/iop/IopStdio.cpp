// The stdio library ("stdio"): the IOP's console output. Every form goes to the host log at level 1
// with a prefix naming the call; file descriptors are ignored.

#include "runtime/iop/IopStdio.h"

#include <string>

#include "runtime/iop/IopPrintf.h"

namespace orun::iop::detail {

namespace {

// Caps the bytes read from guest memory for a format or a plain text; text that a format expands
// to is not cut to it here.
constexpr size_t kTextLimit = 2048;

}  // namespace

// Each known index leaves its answer in result, which is stored in v0 once after the switch. An
// unknown index returns before that, so v0 keeps its value.
bool IopStdio::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const auto print = [&](std::string_view prefix, const std::string& text) {
        m_host.log(static_cast<int32_t>(IopLogLevel::Info), std::string(prefix) + text);
    };
    const auto format = [&](uint32_t address, const IopPrintfArgs& args) {
        return formatIopPrintf(m_bus, m_bus.readGuestString(address, kTextLimit), args);
    };
    int32_t result = 0;
    switch (index) {
        case 4: {
            // Arguments are taken from position 1, because a0 at position 0 holds the format.
            const std::string text = format(a0, registerPrintfArgs(m_bus, s, 1));
            print("[IOP printf] ", text);
            result = static_cast<int32_t>(text.size());
            break;
        }
        case 5:
        case 10:
            result = -1;
            break;
        case 6:
            // Only the low byte counts: a0 = 0x141 logs "A" and answers 0x41.
            print("[IOP putchar] ", std::string(1, static_cast<char>(a0 & 0xFF)));
            result = static_cast<int32_t>(a0 & 0xFF);
            break;
        case 7:
        case 12: {
            const std::string text = m_bus.readGuestString(a0, kTextLimit);
            print(index == 7 ? "[IOP puts] " : "[IOP fdputs] ", text);
            // Index 7 counts one more than the text: "abc" answers 4 there and 3 through index 12.
            result = static_cast<int32_t>(text.size()) + (index == 7 ? 1 : 0);
            break;
        }
        case 8:
        case 13:
            break;
        case 9:
        case 14: {
            // The format is in a1 here, so register arguments start at 2; index 14 takes a list
            // address from a2 instead.
            const std::string text =
                format(a1, index == 9 ? registerPrintfArgs(m_bus, s, 2) : listPrintfArgs(m_bus, s.gpr[kGprA2]));
            print(index == 9 ? "[IOP fdprintf] " : "[IOP vfdprintf] ", text);
            result = static_cast<int32_t>(text.size());
            break;
        }
        case 11:
            result = static_cast<int32_t>(a0 & 0xFF);
            break;
        default:
            return false;
    }
    setReturnValue(s, result);
    return true;
}

}  // namespace orun::iop::detail

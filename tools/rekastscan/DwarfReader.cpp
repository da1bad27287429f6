/*
 * Collects the functions that a file's DWARF debugging information describes, each as a name and a
 * 32-bit address range. readDwarfSubprograms opens the file, steps through its units and hands
 * each root DIE to one SubprogramWalk, which appends what it finds to a shared vector. An
 * attribute that is absent or unreadable does not stop the walk: the DIE is passed over or gets an
 * empty name. The DIEs belong to the libdwarf session, so the walk has to be over before the
 * session is finished.
 */
#include "tools/rekastscan/DwarfReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "tools/rekastscan/DwarfAdapter.h"

namespace rekast {

namespace {

// First address past 32 bits. DwarfSubprogram stores uint32_t, so a range that starts at or above
// this is dropped.
constexpr Dwarf_Unsigned kAddressLimit = Dwarf_Unsigned{1} << 32;
constexpr Dwarf_Half kMipsLinkageName = 0x2007;  // DW_AT_MIPS_linkage_name

class SubprogramWalk {
public:
    explicit SubprogramWalk(Dwarf_Debug dbg) : m_dbg(dbg) {}

    // Walks one unit's tree depth first, in pre-order. The walk is iterative: a DIE chain
    // holds every sibling list from the unit down to the current DIE, so a deeply nested (or
    // hostile) tree cannot exhaust the call stack.
    void walkUnit(Dwarf_Die root, std::vector<DwarfSubprogram>& out) {
        std::vector<Dwarf_Die> chain{root};
        // For a root A with children B and C the chain goes [A], [A, B], [A, C], then empties: B
        // has no child and is replaced by its sibling C, C has neither, and A is popped last. An
        // error from dwarf_child counts as having no child.
        while (!chain.empty()) {
            Dwarf_Die die = chain.back();
            visit(die, out);
            Dwarf_Die child = nullptr;
            Dwarf_Error error = nullptr;
            if (dwarf_child(die, &child, &error) == DW_DLV_OK) {
                chain.push_back(child);
                continue;
            }
            // No child: move to the next sibling, climbing while a chain has ended.
            while (!chain.empty()) {
                Dwarf_Die current = chain.back();
                chain.pop_back();
                Dwarf_Die sibling = nullptr;
                const int status = dwarf_siblingof_b(m_dbg, current, true, &sibling, &error);
                // Released only after the sibling lookup, which starts from this DIE. The root
                // goes the same way, so the caller must not free it.
                dwarf_dealloc(m_dbg, current, DW_DLA_DIE);
                if (status == DW_DLV_OK) {
                    chain.push_back(sibling);
                    break;
                }
            }
        }
    }

private:
    void visit(Dwarf_Die die, std::vector<DwarfSubprogram>& out) {
        Dwarf_Half tag = 0;
        Dwarf_Error error = nullptr;
        if (dwarf_tag(die, &tag, &error) != DW_DLV_OK || tag != DW_TAG_subprogram) return;
        const auto range = addressRange(die);
        if (!range) return;
        out.push_back({name(die), static_cast<uint32_t>(range->first), static_cast<uint32_t>(range->second)});
    }

    // Tries the forms in order: low and high pc, then a range list, then low pc alone. A low pc is
    // required in each case.
    std::optional<std::pair<Dwarf_Unsigned, Dwarf_Unsigned>> addressRange(Dwarf_Die die) {
        Dwarf_Error error = nullptr;
        Dwarf_Addr low = 0;
        if (dwarf_lowpc(die, &low, &error) != DW_DLV_OK) return std::nullopt;

        Dwarf_Addr highValue = 0;
        Dwarf_Half form = 0;
        Dwarf_Form_Class formClass = DW_FORM_CLASS_UNKNOWN;
        if (dwarf_highpc_b(die, &highValue, &form, &formClass, &error) == DW_DLV_OK) {
            // A high pc of constant class is a length, otherwise it is the end address itself: low
            // 0x100000 with constant 0x40 ends at 0x100040.
            const Dwarf_Unsigned high = formClass == DW_FORM_CLASS_CONSTANT ? low + highValue : highValue;
            if (low < kAddressLimit && high < kAddressLimit && low < high) return std::pair{low, high};
            return std::nullopt;
        }

        Dwarf_Attribute ranges = nullptr;
        if (dwarf_attr(die, DW_AT_ranges, &ranges, &error) != DW_DLV_OK) {
            // With only a low pc the range covers a single four-byte instruction, so the entry
            // still marks where the function starts.
            if (low < kAddressLimit) return std::pair{low, low + 4};
            return std::nullopt;
        }
        std::optional<std::pair<Dwarf_Unsigned, Dwarf_Unsigned>> result;
        Dwarf_Off offset = 0, realOffset = 0;
        Dwarf_Ranges* list = nullptr;
        Dwarf_Signed count = 0;
        Dwarf_Unsigned byteCount = 0;
        if (dwarf_global_formref(ranges, &offset, &error) == DW_DLV_OK &&
            dwarf_get_ranges_b(m_dbg, offset, die, &realOffset, &list, &count, &byteCount, &error) == DW_DLV_OK) {
            Dwarf_Unsigned base = low, start = 0, end = 0;
            bool counted = false;
            for (Dwarf_Signed i = 0; i < count; ++i) {
                const Dwarf_Ranges& entry = list[i];
                if (entry.dwr_type == DW_RANGES_END) break;
                if (entry.dwr_type == DW_RANGES_ADDRESS_SELECTION) {
                    // A selection entry describes no range; it replaces the base added to the
                    // entries after it.
                    base = entry.dwr_addr2;
                    continue;
                }
                // The result is the hull of the entries, gaps included: with base 0x100000,
                // 0x10-0x20 and 0x40-0x50 give 0x100010-0x100050. Empty entries are skipped so
                // that they cannot stretch it.
                const Dwarf_Unsigned from = base + entry.dwr_addr1, to = base + entry.dwr_addr2;
                if (from >= to) continue;
                start = counted ? std::min(start, from) : from;
                end = counted ? std::max(end, to) : to;
                counted = true;
            }
            dwarfcompat::deallocRanges(m_dbg, list, count);
            if (counted && start < kAddressLimit && end < kAddressLimit && start < end) result = std::pair{start, end};
        }
        dwarf_dealloc(m_dbg, ranges, DW_DLA_ATTR);
        return result;
    }

    std::optional<std::string> stringAttribute(Dwarf_Die die, Dwarf_Half attribute) {
        Dwarf_Attribute attr = nullptr;
        Dwarf_Error error = nullptr;
        if (dwarf_attr(die, attribute, &attr, &error) != DW_DLV_OK) return std::nullopt;
        char* text = nullptr;
        std::optional<std::string> result;
        // Copied into the result before the attribute is released.
        if (dwarf_formstring(attr, &text, &error) == DW_DLV_OK && text != nullptr) result = text;
        dwarf_dealloc(m_dbg, attr, DW_DLA_ATTR);
        return result;
    }

    std::string name(Dwarf_Die die) {
        if (auto linkage = stringAttribute(die, DW_AT_linkage_name)) return *linkage;
        if (auto linkage = stringAttribute(die, kMipsLinkageName)) return *linkage;
        char* text = nullptr;
        Dwarf_Error error = nullptr;
        if (dwarf_diename(die, &text, &error) == DW_DLV_OK && text != nullptr) {
            std::string result = text;
            // Unlike the text from dwarf_formstring, this string is handed back to libdwarf, hence
            // the copy first.
            dwarf_dealloc(m_dbg, text, DW_DLA_STRING);
            return result;
        }
        return {};
    }

    Dwarf_Debug m_dbg;
};

}  // namespace

std::vector<DwarfSubprogram> readDwarfSubprograms(const std::string& path) {
    std::vector<DwarfSubprogram> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    Dwarf_Debug dbg = nullptr;
    Dwarf_Error error = nullptr;
    if (dwarfcompat::initB(fd, DW_GROUPNUMBER_BASE, &dbg, &error) != DW_DLV_OK) {
        // A file without debugging information also ends here, with no error record to release.
        if (error != nullptr) dwarf_dealloc(nullptr, error, DW_DLA_ERROR);
        ::close(fd);
        return out;
    }
    SubprogramWalk walk(dbg);
    Dwarf_Die root = nullptr;
    while (dwarfcompat::nextCuHeaderE(dbg, true, &root, &error) == DW_DLV_OK) walk.walkUnit(root, out);
    // Finished before the descriptor is closed, because the session reads through it.
    dwarfcompat::finish(dbg);
    ::close(fd);
    return out;
}

}  // namespace rekast

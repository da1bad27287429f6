/*
 * Loads a symbol database from two JSON documents: a flat table of symbol records and a signature
 * tree whose edges hold instruction words with masks for relocated bits. The text comes from
 * built-in chunks or from a user's folder, and both sources then go through the same readers. Tree
 * nodes refer to symbols by library, name, hash and variant, the same four values that make up a
 * record's key. Readers report bad input by throwing; load() turns that into a false result with
 * an error text and leaves the database empty, so records and tree are available together or not
 * at all.
 */
#include "tools/rekastscan/SceSymbolDatabase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/rekastscan/SceSymbolDatabaseEmbedded.h"

namespace rekast {

namespace {

using nlohmann::json;

// A folder's documents come from users: bound the nesting so that no reader recursion (ours or
// a destructor's) can run deep. The signature tree takes three JSON levels per tree level, so
// this still admits trees far deeper than the 16 levels real databases have.
constexpr int kMaxJsonDepth = 256;

// Held in 64 bits so that a value read from JSON can be compared with it before being narrowed.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

std::string upperCased(std::string text) {
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char above 0x7F may become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// An object level of a document; a null value reads as empty, other kinds raise the JSON
// library's own type error.
const json::object_t& objectOf(const json& value) {
    // Static because the function returns a reference, which must outlive the call.
    static const json::object_t kEmpty;
    if (value.is_null()) return kEmpty;
    return value.get_ref<const json::object_t&>();
}

// A number field that must fit 32 bits; absent gives the fallback.
uint32_t readU32(const json& object, const char* key, uint32_t fallback) {
    // find() gives end() for a value that is not an object, which would pass here as an absent
    // field. Callers therefore check the kind of the value first.
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number()) it->get<uint64_t>();  // raises the library's type error
    // Negative and fractional numbers are stored as other number kinds, so -1 and 1.5 are refused
    // here along with 4294967296. The largest accepted value is 4294967295.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > kU32Max)
        throw std::out_of_range(fmt::format("value of \"{}\" does not fit 32 bits", key));
    return static_cast<uint32_t>(it->get<uint64_t>());
}

// Only an absent field gives the fallback; a field that is present but not a string, null
// included, raises the library's type error.
std::string readString(const json& object, const char* key, const char* fallback) {
    const auto it = object.find(key);
    return it == object.end() ? std::string(fallback) : it->get<std::string>();
}

// A key converted as the standard conversion does, refused beyond 32 bits. The messages are
// the database format's own, whatever the standard library calls them.
uint32_t keyToU32(const std::string& key, int base) {
    unsigned long value = 0;
    try {
        value = std::stoul(key, nullptr, base);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoul argument");
    } catch (const std::out_of_range&) {
        value = kU32Max + 1;
    }
    if (value > kU32Max) throw std::out_of_range("stoul argument out of range");
    return static_cast<uint32_t>(value);
}

Sha1Digest decodeDigest(const std::string& hashText) {
    // A SHA-1 digest is 20 bytes, each written as two hex digits. Checking the length first keeps
    // the indexing below within the text.
    if (hashText.size() != 40) throw std::runtime_error("invalid SHA-1 length");
    const auto nibble = [](char c) -> uint8_t {
        // Accepts both letter cases. The first digit of a pair is the high half: "a3" gives 10 <<
        // 4 | 3 = 0xA3.
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::runtime_error("invalid hex digit");
    };
    Sha1Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(nibble(hashText[2 * i]) << 4 | nibble(hashText[2 * i + 1]));
    return digest;
}

std::string readWholeFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unable to open " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string joinChunks(const SceEmbeddedChunk* chunks, size_t count) {
    size_t total = 0;
    // The first pass adds up the lengths so that the second can append without reallocating. The
    // explicit lengths mean that a chunk needs no terminator, and since parsing starts after
    // joining, a chunk may end in the middle of a JSON value.
    for (size_t i = 0; i < count; ++i) total += chunks[i].length;
    std::string text;
    text.reserve(total);
    for (size_t i = 0; i < count; ++i) text.append(chunks[i].start, chunks[i].length);
    return text;
}

}  // namespace

// Gives the bits of a word that a relocation leaves alone. For MIPS_26 the top six bits, the
// opcode, stay: 0x0C040000 & 0xFC000000 = 0x0C000000, whatever the jump target. A 16-bit type
// keeps the upper half, MIPS_32 keeps nothing, and NONE keeps the whole word.
uint32_t relocationMask(SceRelocationType type) {
    switch (type) {
        case SceRelocationType::MIPS_26:
            return 0xFC000000;
        case SceRelocationType::LO16:
        case SceRelocationType::HI16:
        case SceRelocationType::GPREL16:
        case SceRelocationType::LITERAL:
            return 0xFFFF0000;
        case SceRelocationType::MIPS_32:
            return 0;
        default:
            return 0xFFFFFFFF;
    }
}

// The number of one bits in relocationMask() for the listed types, such as 6 for 0xFC000000, so
// the two must change together. Their defaults differ: a type added to neither switch would get a
// full mask here counted as 0 kept bits.
uint32_t relocationKeptBits(SceRelocationType type) {
    switch (type) {
        case SceRelocationType::NONE:
            return 32;
        case SceRelocationType::MIPS_26:
            return 6;
        case SceRelocationType::LO16:
        case SceRelocationType::HI16:
        case SceRelocationType::GPREL16:
        case SceRelocationType::LITERAL:
            return 16;
        default:
            return 0;
    }
}

// Ignores letter case and accepts the listed spellings with or without the underscore. An unknown
// name is no error: it becomes NONE, whose mask compares the full word.
SceRelocationType parseRelocationType(const std::string& text) {
    const std::string upper = upperCased(text);
    if (upper == "NONE") return SceRelocationType::NONE;
    if (upper == "MIPS_26" || upper == "MIPS26") return SceRelocationType::MIPS_26;
    if (upper == "LO16" || upper == "MIPS_LO16" || upper == "MIPSLO16") return SceRelocationType::LO16;
    if (upper == "HI16" || upper == "MIPS_HI16" || upper == "MIPSHI16") return SceRelocationType::HI16;
    if (upper == "MIPS_32" || upper == "MIPS32") return SceRelocationType::MIPS_32;
    if (upper == "MIPS_GPREL16" || upper == "MIPSGPREL16") return SceRelocationType::GPREL16;
    if (upper == "MIPS_LITERAL" || upper == "MIPSLITERAL") return SceRelocationType::LITERAL;
    return SceRelocationType::NONE;
}

std::string makeSymbolRecordKey(const std::string& library, const std::string& name, const std::string& hashText,
                                uint32_t variant) {
    // The variant is padded to eight hex digits, so 0x1a always reads 0000001a. The hash goes in
    // as spelled, so the same digest in another letter case makes a different key.
    return fmt::format("{}\n{}\n{}\n{:08x}", library, name, hashText, variant);
}

// Accepts either the folder that holds the two files or the root of a source tree that has them
// further down.
std::filesystem::path resolveDatabaseDir(const std::filesystem::path& folder) {
    const auto holdsBoth = [](const std::filesystem::path& dir) {
        // With an error code, exists() answers false for a path it cannot examine instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::exists(dir / "symbols.json", ec) && std::filesystem::exists(dir / "tree.json", ec);
    };
    if (holdsBoth(folder)) return folder;
    const auto deep = folder / "symboldb" / "app" / "src" / "main" / "resources";
    if (holdsBoth(deep)) return deep;
    // Neither place has both files. Returning the folder as given lets the later read fail with an
    // error that names the path.
    return folder;
}

json parseDatabaseJson(std::string_view text) {
    const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t, json&) {
        // The parser calls this as it goes, so the exception stops it before the deeper levels are
        // built. Depth 256 is still accepted.
        if (depth > kMaxJsonDepth) throw std::runtime_error("signature database nested too deeply");
        // Keeps the parsed value; returning false would drop it from the result.
        return true;
    };
    return json::parse(text, limitDepth);
}

// Builds the node and, by recursion through its edges, the whole subtree, which the caller then
// owns. The recursion is as deep as the tree, so the nesting limit must be applied while the text
// is parsed.
std::unique_ptr<SignatureTreeNode> readTreeNode(const json& node) {
    auto result = std::make_unique<SignatureTreeNode>();
    node.get_ref<const json::object_t&>();  // a node must be an object
    result->offset = readU32(node, "offset", 0);
    if (const auto symbols = node.find("symbols"); symbols != node.end()) {
        for (const json& ref : symbols->get_ref<const json::array_t&>()) {
            ref.get_ref<const json::object_t&>();
            // The reference is kept as text and number only; whether a record with these values
            // exists is not checked here.
            result->symbols.push_back({readString(ref, "library", ""), readString(ref, "name", ""),
                                       readString(ref, "hash", ""), readU32(ref, "variant", 0)});
        }
    }
    if (const auto next = node.find("next"); next != node.end()) {
        for (const json& edge : next->get_ref<const json::array_t&>()) {
            const auto match = edge.find("match");
            const auto child = edge.find("child");
            // An edge that is not an object also ends up here, since find() gives end() for it.
            if (match == edge.end() || child == edge.end())
                throw std::runtime_error("signature tree edge without \"match\" or \"child\"");
            match->get_ref<const json::object_t&>();
            SignatureTreeEdge out;
            out.value = readU32(*match, "value", 0);
            // A missing relocation, or one without a type, leaves the edge's default in place. A
            // type that is present must be a string, or the library's type error is raised.
            if (const auto relocation = match->find("relocation");
                relocation != match->end() && relocation->is_object() && relocation->contains("type")) {
                out.relocation = parseRelocationType((*relocation)["type"].get<std::string>());
            }
            // Must follow the relocation lookup, because the mask is derived from its result.
            out.mask = relocationMask(out.relocation);
            out.child = readTreeNode(*child);
            result->next.push_back(std::move(out));
        }
    }
    return result;
}

SceSymbolDatabase::SceSymbolDatabase() = default;
SceSymbolDatabase::~SceSymbolDatabase() = default;

// Leaves m_errorText alone, so load() can call this after storing the message.
void SceSymbolDatabase::clear() {
    m_records.clear();
    m_treeRoot.reset();
}

// Drops the previous contents before reading, so a failed load does not bring the old database
// back. An empty folder name selects the built-in documents.
bool SceSymbolDatabase::load(const std::string& folder) {
    m_errorText.clear();
    clear();
    try {
        if (folder.empty()) {
            parseEmbeddedSymbols();
            parseEmbeddedTree();
        } else {
            const auto base = resolveDatabaseDir(folder);
            readSymbolRecords(parseDatabaseJson(readWholeFile(base / "symbols.json")));
            readTree(base / "tree.json");
        }
    } catch (const std::exception& e) {
        m_errorText = e.what();
        // The records may already be complete when the tree fails, so both are dropped.
        clear();
        return false;
    }
    return true;
}

// Walks the nesting library, name, hash, variant, and makes one record for each variant. A null at
// one of these levels counts as empty, but the record itself must be an object.
void SceSymbolDatabase::readSymbolRecords(const json& document) {
    for (const auto& [library, names] : objectOf(document)) {
        for (const auto& [name, digests] : objectOf(names)) {
            for (const auto& [hashText, variants] : objectOf(digests)) {
                // Decoded once for all variants of the hash. A malformed hash therefore fails the
                // load even when it has no variants.
                const Sha1Digest digest = decodeDigest(hashText);
                for (const auto& [variantText, fields] : objectOf(variants)) {
                    SceSymbolRecord record;
                    record.library = library;
                    record.name = name;
                    record.hashText = hashText;
                    record.digest = digest;
                    // Variant keys are hexadecimal with or without a prefix: "10" is 16.
                    record.variant = keyToU32(variantText, 16);
                    fields.get_ref<const json::object_t&>();  // a record must be an object
                    record.size = readU32(fields, "size", 0);
                    const std::string type = upperCased(readString(fields, "type", ""));
                    // Records of another type, or without one, are kept too, with isFunction
                    // false.
                    record.isFunction = type == "FUNCTION" || type == "FUNC";
                    if (const auto relocations = fields.find("relocations"); relocations != fields.end()) {
                        for (const auto& [offsetText, relocation] : objectOf(*relocations)) {
                            relocation.get_ref<const json::object_t&>();
                            // Base 0 takes the base from the prefix, unlike the variant key above:
                            // "0x10" is 16, "10" is 10 and "010" is 8.
                            record.relocations.push_back(
                                {keyToU32(offsetText, 0), parseRelocationType(readString(relocation, "type", "none"))});
                        }
                    }
                    const std::string key = makeSymbolRecordKey(library, name, hashText, record.variant);
                    // Different spellings of a variant can meet in one key: "01" and "1" both give
                    // 1, and the record read last replaces the earlier one.
                    m_records.insert_or_assign(key, std::move(record));
                }
            }
        }
    }
}

void SceSymbolDatabase::readTree(const std::filesystem::path& path) {
    readTreeDocument(parseDatabaseJson(readWholeFile(path)));
}

// The root is assigned only after the whole tree has been read. Unlike the symbol document, a null
// document is an error here, because the root must be an object.
void SceSymbolDatabase::readTreeDocument(const json& document) {
    m_treeRoot = readTreeNode(document);
}

// The built-in documents are the build's own, so their nesting needs no watching while parsed.
void SceSymbolDatabase::parseEmbeddedSymbols() {
    readSymbolRecords(json::parse(joinChunks(kEmbeddedSymbolsChunks, kEmbeddedSymbolsChunkCount)));
}

// Joins the readers at readTreeDocument(), so apart from the nesting limit the built-in tree is
// checked like one from a folder.
void SceSymbolDatabase::parseEmbeddedTree() {
    readTreeDocument(json::parse(joinChunks(kEmbeddedTreeChunks, kEmbeddedTreeChunkCount)));
}

}  // namespace rekast

#pragma once

// The signature database of SDK library functions: the documents "symbols.json" (one record per
// known variant of a function, with the SHA-1 of its masked bytes and its relocated words) and
// "tree.json" (a prefix tree over the first words of those functions), their in-memory form, and
// the matcher that finds the functions in a program's code sections.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/rekastscan/Sha1.h"

namespace rekast {

struct SectionInfo;

// Kinds of relocated word; a match compares only the bits the linker did not fill in.
enum class SceRelocationType : uint32_t {
    NONE = 0,
    MIPS_26 = 1,
    LO16 = 2,
    HI16 = 3,
    MIPS_32 = 4,
    GPREL16 = 5,
    LITERAL = 6,
};

// Bits of a word of this kind that take part in a comparison (kinds above 6 compare like NONE).
uint32_t relocationMask(SceRelocationType type);
// Bits of a word of this kind that count as kept in the match score (kinds above 6 count 0).
uint32_t relocationKeptBits(SceRelocationType type);

struct SceRelocation {
    uint32_t offset = 0;  // byte offset of the relocated word from the function's first byte
    SceRelocationType type = SceRelocationType::NONE;
};

struct SceSymbolRecord {
    std::string library;
    std::string name;
    std::string hashText;  // the digest as the documents spell it
    Sha1Digest digest{};   // SHA-1 of the function's bytes after masking
    uint32_t variant = 0;
    uint32_t size = 0;  // bytes
    bool isFunction = false;
    std::vector<SceRelocation> relocations;
};

struct SignatureSymbolRef {
    std::string library;
    std::string name;
    std::string hashText;
    uint32_t variant = 0;
};

struct SignatureTreeNode;

struct SignatureTreeEdge {
    uint32_t value = 0;  // the expected word
    SceRelocationType relocation = SceRelocationType::NONE;
    uint32_t mask = 0xFFFFFFFF;  // relocationMask(relocation), kept for the walk
    std::unique_ptr<SignatureTreeNode> child;
};

struct SignatureTreeNode {
    uint32_t offset = 0;  // byte offset from the candidate start of the word the edges test
    std::vector<SignatureTreeEdge> next;
    std::vector<SignatureSymbolRef> symbols;  // records whose signature path ends here
};

struct SceSymbolMatch {
    uint32_t address = 0;
    uint32_t size = 0;  // the record's size plus the zero words after it
    std::string name;
    std::string library;
    std::string hashText;
    uint32_t variant = 0;
};

// A record that verified at one address with one extent.
struct MatchCandidate {
    const SceSymbolRecord* record = nullptr;
    uint32_t address = 0;
    uint32_t extent = 0;
};

// (address, extent) to the records verified there, in ascending record-key order.
using MatchGroups = std::map<std::pair<uint32_t, uint32_t>, std::map<std::string, MatchCandidate>>;

class SceSymbolDatabase {
public:
    SceSymbolDatabase();
    ~SceSymbolDatabase();
    SceSymbolDatabase(const SceSymbolDatabase&) = delete;
    SceSymbolDatabase& operator=(const SceSymbolDatabase&) = delete;

    // Replaces the whole content with the documents of the folder, or with the built-in copy when
    // the folder is empty. False on any failure, with the message kept as the error text and the
    // database left empty.
    bool load(const std::string& folder);

    const std::string& errorText() const { return m_errorText; }
    const std::unordered_map<std::string, SceSymbolRecord>& records() const { return m_records; }
    const SignatureTreeNode* treeRoot() const { return m_treeRoot.get(); }

    // The steps of load, raising on bad input.
    void readSymbolRecords(const nlohmann::json& document);
    void readTree(const std::filesystem::path& path);
    void readTreeDocument(const nlohmann::json& document);
    void parseEmbeddedSymbols();
    void parseEmbeddedTree();

    std::vector<SceSymbolMatch> findMatches(const std::vector<SectionInfo>& sections) const;
    // Candidate records for a function starting at this offset of the section.
    std::vector<const SceSymbolRecord*> walkSignatureTree(const SectionInfo& section, uint32_t offset) const;

private:
    void clear();
    void walkSignatureTree(std::span<const uint8_t> bytes, uint32_t offset,
                           std::vector<const SceSymbolRecord*>& candidates,
                           std::vector<const SignatureTreeNode*>& pending) const;

    std::unordered_map<std::string, SceSymbolRecord> m_records;
    std::unique_ptr<SignatureTreeNode> m_treeRoot;
    std::string m_errorText;
};

// The folder that holds the two documents: the folder itself or its "symboldb/app/src/main/resources".
std::filesystem::path resolveDatabaseDir(const std::filesystem::path& folder);
SceRelocationType parseRelocationType(const std::string& text);
std::string makeSymbolRecordKey(const std::string& library, const std::string& name, const std::string& hashText,
                                uint32_t variant);
// Parses JSON text strictly, refusing documents nested deeper than the reader supports.
nlohmann::json parseDatabaseJson(std::string_view text);
std::unique_ptr<SignatureTreeNode> readTreeNode(const nlohmann::json& node);

bool verifyCandidate(const SectionInfo& section, uint32_t offset, const SceSymbolRecord& record);
bool verifyCandidateBytes(std::span<const uint8_t> code, const SceSymbolRecord& record);
std::vector<SceSymbolMatch> collectMatches(const MatchGroups& groups);
uint64_t computeMatchScore(const SceSymbolRecord& record);

}  // namespace rekast

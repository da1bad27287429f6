/*
 * Tests loading a symbol database from two JSON documents: symbols.json, which gives the records,
 * and tree.json, which gives a search tree whose edges lead to child nodes and finally to symbols.
 * Most tests write both documents into a temporary folder, call load, and then read the records,
 * the tree root or the error text. A load either fills both parts or leaves both empty, and a
 * later load replaces an earlier one. Parsing of relocation type names is checked on its own at
 * the end.
 */
#include "tools/rekastscan/SceSymbolDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.h"

namespace {

using rekast::SceRelocationType;
using rekast::SceSymbolDatabase;
using testing::HasSubstr;
using testing_support::TempDir;

// Forty hex digits, thus twenty bytes. The first sixteen digits use lower case and the next
// sixteen upper case, so one digest exercises both.
constexpr const char* kDigest = "0123456789abcdef0123456789ABCDEF01234567";

// Wraps a record in the four levels of symbols.json: library, name, digest, variant. The record is
// inserted as raw JSON text, which lets the failure cases pass null or a string instead of an
// object.
std::string symbolsWith(const std::string& record, const std::string& digest = kDigest,
                        const std::string& variant = "00000001") {
    return R"({"libfoo": {"fooInit": {")" + digest + R"(": {")" + variant + R"(": )" + record + "}}}}";
}

// A root with one edge to a leaf at offset 4, which names the symbol that symbolsWith describes.
// The variant is a number here but a string of hex digits in symbols.json.
constexpr const char* kTree =
    R"({"offset": 0, "next": [{"match": {"value": 0, "relocation": {"type": "MIPS_26"}},
        "child": {"offset": 4, "symbols": [{"library": "libfoo", "name": "fooInit",
                  "hash": "0123456789abcdef0123456789ABCDEF01234567", "variant": 1}]}}]})";

// Call this only after a load that gave a record, because the size check does not stop the test
// before the first element is read. The reference points into db and must not outlive it.
const rekast::SceSymbolRecord& onlyRecord(const SceSymbolDatabase& db) {
    EXPECT_EQ(db.records().size(), 1u);
    return db.records().begin()->second;
}

TEST(SceSymbolDatabase, ReadsRecordsAndTreeFromAFolder) {
    TempDir dir;
    // The offsets are object keys, hence text, and their base follows the prefix: "0x10" is
    // hexadecimal, "020" octal and "8" decimal.
    dir.write("symbols.json", symbolsWith(R"({"size": 64, "type": "func", "library": "libfoo",
        "relocations": {"0x10": {"type": "mips_hi16"}, "020": {"type": "MIPS_LO16"}, "8": {}}})"));
    dir.write("tree.json", kTree);
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load(dir.path().string())) << db.errorText();
    EXPECT_EQ(db.errorText(), "");

    const auto& key = rekast::makeSymbolRecordKey("libfoo", "fooInit", kDigest, 1);
    // The parts are joined by line breaks, the digest keeps the letter case it was given, and the
    // variant is padded to eight digits, so 1 becomes 00000001.
    EXPECT_EQ(key, std::string("libfoo\nfooInit\n") + kDigest + "\n00000001");
    ASSERT_TRUE(db.records().contains(key));
    const auto& record = db.records().at(key);
    EXPECT_TRUE(record.isFunction);
    EXPECT_EQ(record.size, 64u);
    EXPECT_EQ(record.digest[0], 0x01);
    EXPECT_EQ(record.digest[19], 0x67);
    EXPECT_EQ(record.digest[15], 0xEF);  // upper-case digits decode too
    ASSERT_EQ(record.relocations.size(), 3u);
    // Members in key order: "020" (octal 16), "0x10" (16), "8" (no type: NONE).
    EXPECT_EQ(record.relocations[0].offset, 16u);
    // Key order is text order: '2' sorts before 'x', so the octal member comes first although the
    // document lists it second. Both members have offset 16, and only the type tells them apart.
    EXPECT_EQ(record.relocations[0].type, SceRelocationType::LO16);
    EXPECT_EQ(record.relocations[1].offset, 16u);
    EXPECT_EQ(record.relocations[1].type, SceRelocationType::HI16);
    EXPECT_EQ(record.relocations[2].offset, 8u);
    EXPECT_EQ(record.relocations[2].type, SceRelocationType::NONE);

    const auto* root = db.treeRoot();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->next.size(), 1u);
    EXPECT_EQ(root->next[0].relocation, SceRelocationType::MIPS_26);
    EXPECT_EQ(root->next[0].child->offset, 4u);
    ASSERT_EQ(root->next[0].child->symbols.size(), 1u);
    EXPECT_EQ(root->next[0].child->symbols[0].variant, 1u);
}

TEST(SceSymbolDatabase, RecordTypeSizeAndRelocationDefaults) {
    struct Case {
        const char* record;
        bool isFunction;
        uint32_t size;
    };
    // The type is compared without regard to case, and both func and function are accepted. A
    // missing type means the record is not a function, and a missing size reads as 0.
    constexpr Case kCases[] = {{R"({"type": "Function", "size": 8})", true, 8},
                               {R"({"type": "FUNC"})", true, 0},
                               {R"({"type": "object", "size": 8})", false, 8},
                               {R"({})", false, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.record);
        TempDir dir;
        dir.write("symbols.json", symbolsWith(c.record));
        // The relocation object is present but has no type, which must be accepted and read as
        // NONE.
        dir.write("tree.json", R"({"next": [{"match": {"value": 5, "relocation": {}}, "child": {}}]})");
        SceSymbolDatabase db;
        ASSERT_TRUE(db.load(dir.path().string())) << db.errorText();
        EXPECT_EQ(onlyRecord(db).isFunction, c.isFunction);
        EXPECT_EQ(onlyRecord(db).size, c.size);
        EXPECT_EQ(db.treeRoot()->next[0].relocation, SceRelocationType::NONE);  // compares the full word
    }
}

TEST(SceSymbolDatabase, FindsTheDocumentsInTheResourcesSubfolder) {
    TempDir dir;
    // Nothing is written to the top folder, so the load succeeds only by looking in this subfolder
    // of the path it is given.
    dir.write("symboldb/app/src/main/resources/symbols.json", symbolsWith(R"({"size": 32})"));
    dir.write("symboldb/app/src/main/resources/tree.json", kTree);
    SceSymbolDatabase db;
    EXPECT_TRUE(db.load(dir.path().string())) << db.errorText();
    EXPECT_EQ(db.records().size(), 1u);
}

// Every failure leaves the database empty, with the message as its error text.
TEST(SceSymbolDatabase, RejectsBadDocumentsWithTheirMessages) {
    struct Case {
        const char* why;
        std::string symbols;
        std::string tree;
        const char* message;
    };
    // The brackets balance, so this is valid JSON and is refused for its depth rather than its
    // syntax.
    const std::string deepTree = std::string(300, '[') + std::string(300, ']');
    std::string nestedNodes = "{}";
    // Built from the inside out. Each round wraps the tree in a node object, its array and an edge
    // object, so 200 rounds add 600 levels of JSON to a tree 200 edges deep.
    for (int i = 0; i < 200; ++i) nestedNodes = R"({"next": [{"match": {}, "child": )" + nestedNodes + "}]}";
    // Each row spoils one document and keeps the other valid, so the message can only come from
    // the spoilt one. The non-hex digest still has 40 characters and thus gets past the length
    // check. The variant is read as hexadecimal: 100000000 is then 2^32, one more than 32 bits
    // hold, while as a decimal number it would fit. 4294967296 is the same limit written in
    // decimal.
    const Case kCases[] = {
        {"39-digit digest", symbolsWith("{}", std::string(kDigest).substr(1)), kTree, "invalid SHA-1 length"},
        {"non-hex digest", symbolsWith("{}", "g123456789abcdef0123456789abcdef01234567"), kTree, "invalid hex digit"},
        {"variant not a number", symbolsWith("{}", kDigest, "zz"), kTree, "invalid stoul argument"},
        {"variant beyond 32 bits", symbolsWith("{}", kDigest, "100000000"), kTree, "stoul argument out of range"},
        {"offset beyond 32 bits", symbolsWith(R"({"relocations": {"0x100000000": {}}})"), kTree,
         "stoul argument out of range"},
        {"size beyond 32 bits", symbolsWith(R"({"size": 4294967296})"), kTree, "does not fit 32 bits"},
        {"negative size", symbolsWith(R"({"size": -4})"), kTree, "does not fit 32 bits"},
        {"size of the wrong type", symbolsWith(R"({"size": "64"})"), kTree, "type must be number"},
        {"level that is an array", R"({"libfoo": []})", kTree, "incompatible ReferenceType"},
        {"record that is null", symbolsWith("null"), kTree, "incompatible ReferenceType"},
        {"record that is a string", symbolsWith(R"("x")"), kTree, "incompatible ReferenceType"},
        {"syntax error", "{", kTree, "parse error"},
        {"trailing text", symbolsWith("{}") + " x", kTree, "parse error"},
        {"comment", "/* c */ {}", kTree, "parse error"},
        {"edge without child", "{}", R"({"next": [{"match": {"value": 1}}]})", "without \"match\" or \"child\""},
        {"edge without match", "{}", R"({"next": [{"child": {}}]})", "without \"match\" or \"child\""},
        {"edge value beyond 32 bits", "{}", R"({"next": [{"match": {"value": 4294967296}, "child": {}}]})",
         "does not fit 32 bits"},
        {"node offset negative", "{}", R"({"offset": -1})", "does not fit 32 bits"},
        {"JSON nested too deeply", "{}", deepTree, "nested too deeply"},
        {"tree nested too deeply", "{}", nestedNodes, "nested too deeply"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        // A new folder for each row, so no document from an earlier row can be picked up.
        TempDir dir;
        dir.write("symbols.json", c.symbols);
        dir.write("tree.json", c.tree);
        SceSymbolDatabase db;
        EXPECT_FALSE(db.load(dir.path().string()));
        // Only a part of the text is compared, as the full message may carry more detail, such as
        // a position.
        EXPECT_THAT(db.errorText(), HasSubstr(c.message));
        EXPECT_TRUE(db.records().empty());
        // A null root marks a failed load; an empty but valid tree has a root without edges.
        EXPECT_EQ(db.treeRoot(), nullptr);
    }
}

TEST(SceSymbolDatabase, MissingDocumentNamesItsPath) {
    TempDir dir;
    dir.write("symbols.json", symbolsWith(R"({"size": 32})"));
    SceSymbolDatabase db;
    EXPECT_FALSE(db.load(dir.path().string()));
    EXPECT_EQ(db.errorText(), "unable to open " + (dir.path() / "tree.json").string());
    // symbols.json was valid and held a record, so this shows that a missing tree discards the
    // records as well.
    EXPECT_TRUE(db.records().empty());
}

TEST(SceSymbolDatabase, ASecondLoadReplacesTheFirst) {
    TempDir first, second;
    first.write("symbols.json", symbolsWith(R"({"size": 32})"));
    first.write("tree.json", kTree);
    // Empty objects are valid documents. The second load therefore succeeds, and any record or
    // edge still present afterwards would be left over from the first.
    second.write("symbols.json", "{}");
    second.write("tree.json", "{}");
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load(first.path().string()));
    ASSERT_TRUE(db.load(second.path().string()));
    EXPECT_TRUE(db.records().empty());
    ASSERT_NE(db.treeRoot(), nullptr);
    EXPECT_TRUE(db.treeRoot()->next.empty());
}

TEST(SceSymbolDatabase, LoadsTheBuiltInCopy) {
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load("")) << db.errorText();
    EXPECT_FALSE(db.records().empty());
    ASSERT_NE(db.treeRoot(), nullptr);
    EXPECT_FALSE(db.treeRoot()->next.empty());
    // The content is checked by rule instead of by count, so the data can grow without a change
    // here. The key is printed to identify a record that breaks the rule.
    for (const auto& [key, record] : db.records()) {
        EXPECT_TRUE(record.isFunction) << key;
        EXPECT_GT(record.size, 0u) << key;
    }
}

TEST(SceSymbolDatabase, RelocationSpellings) {
    struct Case {
        const char* text;
        SceRelocationType type;
    };
    // Case is ignored and the underscore after MIPS is optional. LO16 is also accepted without the
    // MIPS prefix, but GPREL16 is not. An unknown spelling such as R_MIPS_26 gives NONE, the same
    // result as an explicit none, so the caller cannot tell a misspelt type from an absent one.
    constexpr Case kCases[] = {
        {"none", SceRelocationType::NONE},
        {"MIPS26", SceRelocationType::MIPS_26},
        {"mips_26", SceRelocationType::MIPS_26},
        {"lo16", SceRelocationType::LO16},
        {"MIPSLO16", SceRelocationType::LO16},
        {"mips_hi16", SceRelocationType::HI16},
        {"MIPS32", SceRelocationType::MIPS_32},
        {"MIPS_GPREL16", SceRelocationType::GPREL16},
        {"GPREL16", SceRelocationType::NONE},
        {"mipsliteral", SceRelocationType::LITERAL},
        {"MIPS_LITERAL", SceRelocationType::LITERAL},
        {"R_MIPS_26", SceRelocationType::NONE},
    };
    for (const auto& c : kCases) EXPECT_EQ(rekast::parseRelocationType(c.text), c.type) << c.text;
}

}  // namespace

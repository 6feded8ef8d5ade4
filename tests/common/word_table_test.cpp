// Word table: splitting allowed-word texts, region matching, address prefixes.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"

namespace {

// Exercises a table of fixed-size, zero-terminated words: split_string fills it from a text,
// isregion looks for its words anywhere in a region text, and whitelist compares them with the
// start of an address. An empty entry matches nothing, not even an empty text. Splitting writes
// only the entries it has words for, so a table that is used again must be zeroed first or old
// words keep matching. Each test works on a fresh heap table, filled either by the splitter or
// directly by put_words.
typedef char entry_t[WORD_TABLE_ENTRY_SIZE];

// Heap-allocated at its exact size so the sanitizers see any scan past it.
std::unique_ptr<entry_t[]> new_table()
{
    // The trailing () zeroes the array, so a new table consists of empty entries.
    return std::unique_ptr<entry_t[]>(new entry_t[WORD_TABLE_ENTRIES]());
}

void put_words(entry_t* table, const std::vector<std::string>& words)
{
    // Copies without a check: a word must be shorter than WORD_TABLE_ENTRY_SIZE, and there may be
    // no more words than entries.
    for (size_t i = 0; i < words.size(); i++)
        strcpy(table[i], words[i].c_str());
}

// The blank at the end must not produce a fourth, empty word.
const char builtin_list[] = "局域网 内网 中国 ";

struct split_case {
    const char* name;
    std::string text;
    const char* delims;
    std::vector<std::string> words;
};

TEST(split_string, cuts_words_and_leaves_later_entries_alone)
{
    const std::vector<split_case> cases = {
        {"outer and doubled blanks", " 内网  中国 ", " ", {"内网", "中国"}},
        {"built-in list", builtin_list, " ", {"局域网", "内网", "中国"}},
        {"empty text", "", " ", {}},
        {"blanks only", "    ", " ", {}},
        {"blank and comma", "a,b c, d ,,e", " ,", {"a", "b", "c", "d", "e"}},
        {"no delimiters", " a b ", "", {" a b "}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = new_table();
        // A non-zero fill exposes what the splitter writes: the unused tail of each word's entry
        // must become zero, and the entry after the last word must keep 0x7f.
        memset(table.get(), 0x7f, sizeof(entry_t) * WORD_TABLE_ENTRIES);
        std::string before = c.text;

        split_string(c.text.c_str(), c.delims, table.get());

        // Cutting in place, with zero bytes written over the delimiters, would show up here.
        EXPECT_EQ(c.text, before);
        for (size_t i = 0; i < c.words.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(std::string(table[i]), c.words[i]);
            for (size_t b = c.words[i].size(); b < WORD_TABLE_ENTRY_SIZE; b++)
                ASSERT_EQ(table[i][b], '\0') << "byte " << b;
        }
        // Needs one spare entry behind the words, so the longest case with five words uses six.
        const entry_t& next = table[c.words.size()];
        for (size_t b = 0; b < WORD_TABLE_ENTRY_SIZE; b++)
            ASSERT_EQ(next[b], 0x7f) << "entry after the words was written at byte " << b;
    }
}

TEST(split_string, cuts_the_text_after_1023_bytes_even_inside_a_character)
{
    // "中" is E4 B8 AD; the first two of its bytes are bytes 1022 and 1023.
    std::string text = std::string(1020, 'a') + " 中国" + std::string(80, 'b');
    ASSERT_GT(text.size(), 1100u);
    auto table = new_table();

    split_string(text.c_str(), " ", table.get());

    EXPECT_EQ(std::string(table[0]), std::string(1020, 'a'));
    // The third byte of the character, the whole next character and the 80 letters are lost. Such
    // a half word still matches, as the byte case of the isregion test shows.
    EXPECT_EQ(std::string(table[1]), "\xE4\xB8");
    EXPECT_EQ(table[2][0], '\0');
}

TEST(split_string, dirty_table_keeps_earlier_words_until_cleared)
{
    auto table = new_table();
    split_string("a1 b2 c3 d4 e5", " ", table.get());
    // Overwrites entries 0 and 1 only, so "d4" from the first split stays in entry 3 and still
    // matches below.
    split_string("x y", " ", table.get());

    EXPECT_EQ(std::string(table[0]), "x");
    EXPECT_EQ(std::string(table[1]), "y");
    EXPECT_EQ(std::string(table[2]), "c3");
    EXPECT_EQ(std::string(table[4]), "e5");
    EXPECT_EQ(isregion("zone d4", table.get()), 1);

    memset(table.get(), 0, sizeof(entry_t) * WORD_TABLE_ENTRIES);
    split_string("x y", " ", table.get());
    EXPECT_EQ(isregion("zone d4", table.get()), 0);
}

// Shared by the isregion and whitelist tests, so text is a region text in one and an address in
// the other.
struct match_case {
    const char* name;
    std::vector<std::string> words;
    const char* text;
    int expected;
};

TEST(isregion, matches_any_word_anywhere_in_the_text)
{
    const std::vector<match_case> cases = {
        {"word in the middle", {"美国", "中国"}, "亚洲|中国|广东省|深圳市", 1},
        {"inside a longer name", {"内网"}, "0|0|0|内网IP|内网IP", 1},
        {"no word occurs", {"局域网", "内网", "中国"}, "美国|0|加利福尼亚|0|0", 0},
        {"word longer than text", {"中国广东"}, "中国", 0},
        {"cleared table", {}, "中国", 0},
        {"cleared table, empty text", {}, "", 0},
        {"empty text", {"中国", "a"}, "", 0},
        {"bytes, not characters", {"\xE4\xB8"}, "中", 1},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = new_table();
        put_words(table.get(), c.words);
        EXPECT_EQ(isregion(c.text, table.get()), c.expected);
    }
}

TEST(isregion, built_in_list_split_then_matched)
{
    auto table = new_table();
    split_string(builtin_list, " ", table.get());
    EXPECT_EQ(isregion("中国|0|北京|北京市|电信", table.get()), 1);
    EXPECT_EQ(isregion("0|0|0|局域网|局域网", table.get()), 1);
    EXPECT_EQ(isregion("日本|0|东京都|东京|0", table.get()), 0);
}

TEST(word_table, full_table_is_scanned_to_its_last_entry_and_no_further)
{
    auto table = new_table();
    // With every entry filled, no empty one can end the scan, and only the table's size can. A
    // read beyond it leaves the heap block, where a sanitizer reports it.
    for (int i = 0; i < WORD_TABLE_ENTRIES; i++)
        snprintf(table[i], WORD_TABLE_ENTRY_SIZE, "w%04d", i);

    EXPECT_EQ(isregion("region text", table.get()), 0);
    EXPECT_EQ(whitelist("10.0.0.1", table.get()), 0);

    // Only the last entry can match now, so a scan that stops one entry early gives 0.
    strcpy(table[WORD_TABLE_ENTRIES - 1], "text");
    EXPECT_EQ(isregion("region text", table.get()), 1);
    strcpy(table[WORD_TABLE_ENTRIES - 1], "10.0.");
    EXPECT_EQ(whitelist("10.0.0.1", table.get()), 1);
}

TEST(whitelist, matches_table_words_as_address_prefixes)
{
    const std::vector<match_case> cases = {
        {"whole address", {"10.0.0.1"}, "10.0.0.1", 1},
        {"whole address admits longer one", {"10.0.0.1"}, "10.0.0.12", 1},
        {"longer entry does not match shorter address", {"10.0.0.12"}, "10.0.0.1", 0},
        {"network prefix", {"192.168."}, "192.168.40.7", 1},
        {"prefix of another network", {"192.168."}, "192.169.1.1", 0},
        {"prefix only, not inside", {"0.0.1"}, "10.0.0.1", 0},
        {"second entry", {"172.16.", "10."}, "10.9.8.7", 1},
        {"empty table", {}, "10.0.0.1", 0},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = new_table();
        put_words(table.get(), c.words);
        EXPECT_EQ(whitelist(c.text, table.get()), c.expected);
    }
}

}  // namespace

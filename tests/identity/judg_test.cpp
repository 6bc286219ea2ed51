// The model key table.
#include <gtest/gtest.h>

#include "identity/judg.h"

namespace {

struct KeyCase {
    const char* key;
    // For ten buckets, h = h * 32 + byte runs 8, 5, 8, 5 modulo 10 over "0101", hence bucket 5.
    unsigned bucket;
    int index;
};

TEST(ModelTable, KeysFallIntoTheirBucketsAndAreFound)
{
    HashTable* table = createHashTable(10);
    hash_insert_init(table);
    for (KeyCase c : {KeyCase{"0101", 5, 1}, KeyCase{"0102", 6, 2}, KeyCase{"0201", 9, 3}, KeyCase{"0202", 0, 4},
                      KeyCase{"0301", 3, 5}, KeyCase{"0401", 7, 6}}) {
        EXPECT_EQ(hash(c.key, 10), c.bucket) << c.key;
        EXPECT_EQ(find(table, c.key), c.index) << c.key;
        // Fatal on null, because the next check dereferences this bucket.
        ASSERT_NE(table->buckets[c.bucket], nullptr) << c.key;
        EXPECT_EQ(table->buckets[c.bucket]->next, nullptr) << "six keys, six buckets";
    }
    // Sharing a bucket is no match: "0101\n" lands in bucket 0 with 0202, four 0xff bytes in 5
    // with 0101.
    for (const char* unknown : {"0501", "0100", "", "01010", "0101\n", "\xff\xff\xff\xff"})
        EXPECT_EQ(find(table, unknown), -1) << unknown;
    destroyHashTable(table);
}

TEST(ModelTable, HashWrapsAtThirtyTwoBits)
{
    // Eight bytes of 0xff: h = sum of 255 * 32^k over k < 8, modulo 2^32.
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i)
        h = (h * 32 + 255) % (1ull << 32);
    // Bytes must count as unsigned: 0xff taken as -1 would give another sum.
    EXPECT_EQ(hash("\xff\xff\xff\xff\xff\xff\xff\xff", 1u << 31), h % (1u << 31));
}

TEST(ModelTable, ANewerEntryOfTheSameKeyIsFoundFirst)
{
    HashTable* table = createHashTable(10);
    hash_insert_init(table);
    // 0101 already maps to 1 from the init; the lookup must now give 9.
    insert(table, "0101", 9);
    EXPECT_EQ(find(table, "0101"), 9);
    EXPECT_EQ(find(table, "0102"), 2);
    destroyHashTable(table);
}

TEST(TopicSafe, RefusesWhatWouldBreakATopic)
{
    struct Case {
        // A std::string keeps the embedded NUL; a C string would end at "RC01" and hide it.
        std::string id;
        bool safe;
    };
    // Fourteen bytes pass and fifteen fail; shell characters pass, since only topic syntax,
    // control bytes and length matter here.
    for (const Case& c :
         {Case{"RC010100000001", true}, Case{"a", true}, Case{"RC01$(x);`'&|", true}, Case{"", false},
          Case{"RC0101000000012", false}, Case{"RC0101+0000001", false}, Case{"RC0101#0000001", false},
          Case{"RC0101/0000001", false}, Case{"RC0101\n", false}, Case{"RC0101\r", false}, Case{"RC01\x7f", false},
          Case{std::string("RC01\0"
                           "01",
                           7),
               false}})
        EXPECT_EQ(device_id_topic_safe(c.id), c.safe) << "\"" << c.id << "\"";
}

}  // namespace

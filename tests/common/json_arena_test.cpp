// The parse arena: trees parsed where the text lies, in the arena or, past it or while
// another parse holds it, in the heap; each tree whole until it is deleted.
#include <gtest/gtest.h>

#include <string>

#include "common/json_arena.h"

namespace {

std::string members(int count)
{
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
    return text + "}";
}

// Every member mI of the tree holds "vI".
void expect_members(const cJSON* root, int count)
{
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(root), count);
    for (int i = 0; i < count; ++i) {
        const cJSON* m = cJSON_GetObjectItem(root, ("m" + std::to_string(i)).c_str());
        ASSERT_TRUE(cJSON_IsString(m)) << i;
        EXPECT_STREQ(m->valuestring, ("v" + std::to_string(i)).c_str());
    }
}

TEST(JsonArena, TreesStayWholeInTheArenaInTheHeapAndSideBySide)
{
    const struct {
        int outer, inner;
    } cases[] = {{3, 3}, {3, 2000}, {2000, 3}};  // small; the second past the arena; the first
    for (const auto& c : cases) {
        const std::string outer_text = members(c.outer), inner_text = members(c.inner);
        JsonArena outer;
        const char* end = nullptr;
        JsonPtr a = outer.parse(outer_text.data(), outer_text.size(), &end);
        {
            JsonArena inner;  // while the first holds the arena
            JsonPtr b = inner.parse(inner_text.data(), inner_text.size(), &end);
            expect_members(b.get(), c.inner);
        }
        expect_members(a.get(), c.outer);
        JsonPtr again = outer.parse(inner_text.data(), inner_text.size(), &end);
        expect_members(again.get(), c.inner);
        expect_members(a.get(), c.outer);
    }
    // After the arena came back, a fresh parse starts it over.
    const std::string text = members(5);
    for (int round = 0; round < 200; ++round) {
        JsonArena arena;
        const char* end = nullptr;
        JsonPtr t = arena.parse(text.data(), text.size(), &end);
        expect_members(t.get(), 5);
    }
}

}  // namespace

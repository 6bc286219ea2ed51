#include "common/json_arena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

alignas(16) unsigned char g_arena[JsonArena::kSize];
std::atomic<bool> g_taken{false};
size_t g_used = 0;  // only the thread that took the arena touches it
thread_local bool t_parsing = false;  // this thread's cJSON allocations go to the arena

bool in_arena(const void* p)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto begin = reinterpret_cast<uintptr_t>(g_arena);
    return at >= begin && at < begin + sizeof g_arena;
}

void* arena_malloc(size_t size)
{
    if (t_parsing) {
        const size_t need = (size + 15) & ~size_t{15};
        if (need >= size && need <= sizeof g_arena - g_used) {
            void* p = g_arena + g_used;
            g_used += need;
            return p;
        }
    }
    return std::malloc(size);
}

// Arena blocks are given back all at once, with the arena.
void arena_free(void* p)
{
    if (!in_arena(p))
        std::free(p);
}

// Before main, so that no thread uses cJSON while the hooks change; every other cJSON
// user of the process gets malloc and free through them.
const bool g_hooked = [] {
    cJSON_Hooks hooks{arena_malloc, arena_free};
    cJSON_InitHooks(&hooks);
    return true;
}();

}  // namespace

JsonArena::JsonArena() : owner_(!g_taken.exchange(true, std::memory_order_acquire)) {}

JsonArena::~JsonArena()
{
    if (owner_) {
        g_used = 0;
        g_taken.store(false, std::memory_order_release);
    }
}

JsonPtr JsonArena::parse(const char* text, size_t length, const char** end)
{
    (void)g_hooked;
    t_parsing = owner_;
    JsonPtr root(cJSON_ParseWithLengthOpts(text, length, end, false));
    t_parsing = false;
    return root;
}

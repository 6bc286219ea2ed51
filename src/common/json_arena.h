// Parsing a JSON text where it lies, its tree in a fixed arena instead of one heap block
// per node and name: the command handler's parse, once per message.
#pragma once

#include <cstddef>

#include "common/json.h"

class JsonArena {
public:
    // Takes the arena when no other thread has it; without it, parse() uses the heap.
    JsonArena();
    // Gives the arena back: every tree parse() made must be deleted by then.
    ~JsonArena();
    JsonArena(const JsonArena&) = delete;
    JsonArena& operator=(const JsonArena&) = delete;

    // The JSON value in text[0, length) (no terminating NUL needed), or nullptr with
    // *end at the place parsing failed. A tree larger than the arena goes on in the heap.
    JsonPtr parse(const char* text, size_t length, const char** end);

    // Bytes the arena holds.
    static constexpr size_t kSize = size_t{16} * 1024;

private:
    bool owner_ = false;
};

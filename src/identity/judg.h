// Model lookup by the key inside the device ID (the topics and the ID rules it builds on
// are in common/shared_state.h).
#pragma once

#include <cstdint>

#include "common/shared_state.h"

// Chained hash table of the model keys (built once, never released).
struct HashEntry {
    const char* key;  // not copied: the keys are constant strings
    int32_t value;  // model index (1 ... the number of models)
    HashEntry* next;
};

struct HashTable {
    HashEntry** buckets;
    int32_t size;
};

HashTable* createHashTable(int size);
// Releases a table and its entries (the daemon keeps its one table for the whole run).
void destroyHashTable(HashTable* table);
// h = h * 32 + byte over the key, modulo 2^32, then modulo size.
unsigned hash(const char* key, unsigned size);
// Adds at the head of the bucket's chain; a key inserted twice is found newest first.
void insert(HashTable* table, const char* key, int value);
// The value of the first entry with an equal key, else -1.
int find(HashTable* table, const char* key);
// Every model's key with its index, in the model registry's order ("0101" 1, "0102" 2 ...).
void hash_insert_init(HashTable* table);

// A model's index: runs the model's set-up and logs the key; anything else logs the
// error and sets device_name_exists. Always 0.
int Device_judg(int model_index, const char* key);

// True once the model key was not recognised (or the ID is unfit for a topic).
extern bool device_name_exists;

// Model lookup by the key inside the device ID, and the MQTT topic names.
#pragma once

#include <cstdint>
#include <string_view>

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

// The ID used when the real one cannot be: the machine stays reachable to be renamed.
inline constexpr const char* kFallbackDeviceId = "00000000000000";
// Longest device ID the topics hold.
inline constexpr std::size_t kDeviceIdMax = 14;

extern char TOPIC_middle[23];  // "app2dev/<id>": commands arrive here
extern char TOPIC2_middle[23];  // "dev2app/<id>": telemetry
extern char TOPIC3_middle[15];  // "<id>": telemetry again, settings service, camera page
extern char* TOPIC;
extern char* TOPIC2;
extern char* TOPIC3;

// Points TOPIC, TOPIC2, TOPIC3 at their buffers (always the same three addresses).
void topic_middle_value();

// An ID can stand in a topic when it is 1 to 14 bytes with no '+', '#', '/', NUL or
// control character: anything else would reach other machines' topics or break them.
bool device_id_topic_safe(std::string_view id);

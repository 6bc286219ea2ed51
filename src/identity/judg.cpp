/*
 * Turns a model's text key into its registry index through a chained hash table, and runs the
 * set-up of the model at a given index.
 */
#include "identity/judg.h"

#include <cstring>

#include "actuation/models.h"
#include "common/log.h"

bool device_name_exists = false;


HashTable* createHashTable(int size)
{
    // hash divides by the size, so zero buckets must not occur.
    if (size < 1)
        size = 1;
    auto* table = new HashTable;
    table->size = size;
    // The parentheses null the bucket heads; find and destroyHashTable rely on that to end a
    // chain.
    table->buckets = new HashEntry*[size]();
    return table;
}

void destroyHashTable(HashTable* table)
{
    if (!table)
        return;
    for (int32_t i = 0; i < table->size; ++i) {
        for (HashEntry* e = table->buckets[i]; e;) {
            // Read before the delete, since e's memory is gone afterwards.
            HashEntry* next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

unsigned hash(const char* key, unsigned size)
{
    uint32_t h = 0;
    // "0101" gives 48, 1585, 50768, 1624625; with 10 buckets it lands in 5. A power-of-two size up
    // to 32 would bucket by the last byte alone.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p)
        h = h * 32u + *p;
    return h % size;
}

void insert(HashTable* table, const char* key, int value)
{
    unsigned b = hash(key, static_cast<unsigned>(table->size));
    table->buckets[b] = new HashEntry{key, value, table->buckets[b]};
}

int find(HashTable* table, const char* key)
{
    for (HashEntry* e = table->buckets[hash(key, static_cast<unsigned>(table->size))]; e; e = e->next) {
        if (std::strcmp(e->key, key) == 0)
            return e->value;
    }
    return -1;
}

void hash_insert_init(HashTable* table)
{
    for (const ModelProfile& m : all_models())
        insert(table, m.key, m.index);
}

int Device_judg(int model_index, const char* key)
{
    const ModelProfile* model = model_by_index(model_index);
    if (model) {
        // Under the control unit's lock: a signal stop that arrives meanwhile waits until
        // the pins are configured.
        model->setup();
        my_zlog_info("使用型号%s", key);
    } else {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        // The return value is 0 either way, so this flag carries the failure.
        device_name_exists = true;
    }
    return 0;
}

// A small thread pool: a FIFO task queue, min_threads to max_threads workers and a
// reaper that retires surplus workers once the load has dropped.
#pragma once

#include <cstdint>
#include <pthread.h>

struct task_t {
    void (*function)(void*);  // null: a retire order
    void* argument;  // pool-owned copy of the caller's int, or null
    task_t* next;
};

struct task_queue_t {
    task_t* head;
    task_t* tail;
    int32_t count;
    pthread_mutex_t mutex;  // head, tail, count
    pthread_cond_t not_empty;  // one signal per task, broadcast at shutdown
};

struct thread_pool_t {
    pthread_t* threads;  // max_threads slots, filled in creation order, never reused
    pthread_t reaper;
    int32_t created;
    int32_t min_threads;
    int32_t max_threads;
    int32_t live;
    int32_t retiring;  // retire orders queued and not yet taken by a worker
    task_queue_t queue;
    int32_t shutdown;  // written holding both mutexes, so either one suffices to read it
    pthread_mutex_t mutex;  // created, live, retiring, shutdown
    pthread_cond_t task_done;
};

// Null with errno EINVAL for bounds that are not 0 < min <= max; null on any
// resource failure, with nothing left allocated or running.
thread_pool_t* thread_pool_init(int min_threads, int max_threads);

// 0 when queued, -1 for a null pool or function, after shutdown has begun, or when
// memory runs out. *argument is copied; the caller's int may go away at once.
int thread_pool_add_task(thread_pool_t* pool, void (*function)(void*), int* argument);

// Runs what is still queued, stops every thread and frees the pool. Null is ignored.
void thread_pool_destroy(thread_pool_t* pool);

#include "actuation/pthrpoll.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

int task_queue_init(task_queue_t* queue)
{
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    if (pthread_mutex_init(&queue->mutex, nullptr) != 0)
        return -1;
    if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&queue->mutex);
        return -1;
    }
    return 0;
}

void task_queue_free(task_queue_t* queue)
{
    task_t* t = queue->head;
    while (t != nullptr) {
        task_t* next = t->next;
        delete static_cast<int*>(t->argument);
        delete t;
        t = next;
    }
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    pthread_cond_destroy(&queue->not_empty);
    pthread_mutex_destroy(&queue->mutex);
}

int task_queue_add(task_queue_t* queue, void (*function)(void*), void* argument)
{
    task_t* t = new (std::nothrow) task_t{function, argument, nullptr};
    if (t == nullptr)
        return -1;
    pthread_mutex_lock(&queue->mutex);
    if (queue->tail == nullptr) {
        queue->head = t;
    } else {
        queue->tail->next = t;
    }
    queue->tail = t;
    ++queue->count;
    pthread_cond_signal(&queue->not_empty);
    pthread_mutex_unlock(&queue->mutex);
    return 0;
}

int32_t task_queue_count(task_queue_t* queue)
{
    pthread_mutex_lock(&queue->mutex);
    const int32_t count = queue->count;
    pthread_mutex_unlock(&queue->mutex);
    return count;
}

// Blocks until a task is queued or shutdown; queued tasks are still handed out after
// shutdown until the queue is empty.
task_t* task_queue_remove(task_queue_t* queue, thread_pool_t* pool)
{
    pthread_mutex_lock(&queue->mutex);
    // shutdown is written holding this mutex too, so the test and the wait cannot
    // miss the broadcast of thread_pool_destroy.
    while (queue->count == 0 && pool->shutdown == 0) {
        pthread_cond_wait(&queue->not_empty, &queue->mutex);
    }
    if (queue->count == 0) {
        pthread_mutex_unlock(&queue->mutex);
        return nullptr;
    }
    task_t* t = queue->head;
    queue->head = t->next;
    if (queue->head == nullptr)
        queue->tail = nullptr;
    --queue->count;
    pthread_mutex_unlock(&queue->mutex);
    t->next = nullptr;
    return t;
}

void* worker_thread(void* arg)
{
    auto* pool = static_cast<thread_pool_t*>(arg);
    pthread_mutex_lock(&pool->mutex);
    ++pool->live;
    pthread_mutex_unlock(&pool->mutex);

    for (;;) {
        task_t* t = task_queue_remove(&pool->queue, pool);
        if (t == nullptr)
            break;
        if (t->function == nullptr) {
            delete t;
            // Leaving and un-counting the order in one step keeps live - retiring exact.
            pthread_mutex_lock(&pool->mutex);
            --pool->retiring;
            --pool->live;
            pthread_mutex_unlock(&pool->mutex);
            return nullptr;
        }
        t->function(t->argument);
        delete static_cast<int*>(t->argument);
        delete t;
        // Signalled under the mutex the reaper tests its condition with.
        pthread_mutex_lock(&pool->mutex);
        pthread_cond_signal(&pool->task_done);
        pthread_mutex_unlock(&pool->mutex);
    }

    pthread_mutex_lock(&pool->mutex);
    --pool->live;
    pthread_mutex_unlock(&pool->mutex);
    return nullptr;
}

// Workers that will stay once every queued retire order has been taken.
int32_t staying(const thread_pool_t* pool) { return pool->live - pool->retiring; }

void* reaper_thread(void* arg)
{
    auto* pool = static_cast<thread_pool_t*>(arg);
    pthread_mutex_lock(&pool->mutex);
    while (pool->shutdown == 0) {
        for (;;) {
            if (pool->shutdown != 0)
                break;
            const int32_t count = task_queue_count(&pool->queue);
            const int32_t stay = staying(pool);
            if (stay > pool->min_threads && (count == 0 || stay > count))
                break;
            pthread_cond_wait(&pool->task_done, &pool->mutex);
        }
        if (pool->shutdown != 0)
            break;

        // Retire orders already queued are counted, so that rounds that come faster
        // than the busy workers take them never push live below min_threads.
        const int32_t surplus = staying(pool) - pool->min_threads;
        for (int32_t i = 0; i < surplus; ++i) {
            if (task_queue_add(&pool->queue, nullptr, nullptr) != 0)
                break;
            ++pool->retiring;
        }

        // One second between rounds; destruction cuts it short.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 1;
        while (pool->shutdown == 0) {
            if (pthread_cond_timedwait(&pool->task_done, &pool->mutex, &deadline) == ETIMEDOUT)
                break;
        }
    }
    pthread_mutex_unlock(&pool->mutex);
    return nullptr;
}

void set_shutdown(thread_pool_t* pool)
{
    pthread_mutex_lock(&pool->mutex);
    pthread_mutex_lock(&pool->queue.mutex);
    pool->shutdown = 1;
    pthread_cond_broadcast(&pool->queue.not_empty);
    pthread_mutex_unlock(&pool->queue.mutex);
    pthread_cond_signal(&pool->task_done);
    pthread_mutex_unlock(&pool->mutex);
}

// The steps of building a pool, in order. A failed step leaves the ones before it to undo.
enum Stage { kNothing, kThreadArray, kQueue, kTaskDone, kMutex, kComplete };

// task_done waits against CLOCK_MONOTONIC, so a clock change does not stretch a wait.
bool init_task_done(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Undoes the stages up to `reached` after stopping the first `workers` workers.
void unwind(thread_pool_t* pool, Stage reached, int32_t workers)
{
    if (workers > 0) {
        set_shutdown(pool);
        for (int32_t i = 0; i < workers; ++i)
            pthread_join(pool->threads[i], nullptr);
    }
    if (reached >= kMutex)
        pthread_mutex_destroy(&pool->mutex);
    if (reached >= kTaskDone)
        pthread_cond_destroy(&pool->task_done);
    if (reached >= kQueue)
        task_queue_free(&pool->queue);
    delete[] pool->threads;
    delete pool;
}

// Runs the stages in order: the last one reached, and in `workers` the workers started.
Stage build(thread_pool_t* pool, int min_threads, int max_threads, int32_t& workers)
{
    workers = 0;
    pool->threads = new (std::nothrow) pthread_t[max_threads]{};
    if (pool->threads == nullptr)
        return kNothing;
    if (task_queue_init(&pool->queue) != 0)
        return kThreadArray;
    if (!init_task_done(&pool->task_done))
        return kQueue;
    if (pthread_mutex_init(&pool->mutex, nullptr) != 0)
        return kTaskDone;
    pool->min_threads = min_threads;
    pool->max_threads = max_threads;
    pool->created = min_threads;
    pool->live = 0;
    pool->retiring = 0;
    pool->shutdown = 0;
    for (; workers < min_threads; ++workers) {
        if (pthread_create(&pool->threads[workers], nullptr, worker_thread, pool) != 0)
            return kMutex;
    }
    if (pthread_create(&pool->reaper, nullptr, reaper_thread, pool) != 0)
        return kMutex;
    return kComplete;
}

}  // namespace

thread_pool_t* thread_pool_init(int min_threads, int max_threads)
{
    if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
        errno = EINVAL;
        return nullptr;
    }
    // cppcheck 2.10 takes the placement form for a read of the variable it declares.
    // cppcheck-suppress legacyUninitvar
    auto* pool = new (std::nothrow) thread_pool_t{};
    if (pool == nullptr)
        return nullptr;
    int32_t workers = 0;
    const Stage reached = build(pool, min_threads, max_threads, workers);
    if (reached == kComplete)
        return pool;
    unwind(pool, reached, workers);
    return nullptr;
}

int thread_pool_add_task(thread_pool_t* pool, void (*function)(void*), int* argument)
{
    if (pool == nullptr || function == nullptr)
        return -1;

    int* copy = nullptr;
    if (argument != nullptr) {
        copy = new (std::nothrow) int(*argument);
        if (copy == nullptr)
            return -1;
    }

    // The task is queued before the pool mutex is released: once destruction has set
    // shutdown, every task that was accepted is already in the queue and gets run.
    pthread_mutex_lock(&pool->mutex);
    if (pool->shutdown != 0) {
        pthread_mutex_unlock(&pool->mutex);
        delete copy;
        return -1;
    }
    // Grow when more tasks wait than workers run; the new task is not counted yet.
    if (task_queue_count(&pool->queue) > pool->live && pool->created < pool->max_threads) {
        if (pthread_create(&pool->threads[pool->created], nullptr, worker_thread, pool) == 0) {
            ++pool->created;
        }
    }
    const int rc = task_queue_add(&pool->queue, function, copy);
    pthread_mutex_unlock(&pool->mutex);
    if (rc != 0)
        delete copy;
    return rc;
}

void thread_pool_destroy(thread_pool_t* pool)
{
    if (pool == nullptr)
        return;
    set_shutdown(pool);
    pthread_mutex_lock(&pool->mutex);
    const int32_t created = pool->created;
    pthread_mutex_unlock(&pool->mutex);
    for (int32_t i = 0; i < created; ++i)
        pthread_join(pool->threads[i], nullptr);
    pthread_join(pool->reaper, nullptr);
    unwind(pool, kComplete, 0);
}

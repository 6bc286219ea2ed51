// The five service threads and their start and end.
#pragma once

#include <pthread.h>

#include <ctime>

using ThreadEntry = void* (*)(void*);

// The service threads in creation order: watchdog, telemetry, camera, MQTT, ms counter.
extern pthread_t thread[5];

// Creates one joinable thread per entry, f0 to f4, with a null argument. At the first
// failure logs "Failed to create thread <i>" and returns i + 1; 0 when all five run.
// Test seam: the setting test_fail_thread (RCNODE_TEST_FAIL_THREAD) = i makes the
// creation of thread i fail.
int thread_start(ThreadEntry f0, ThreadEntry f1, ThreadEntry f2, ThreadEntry f3, ThreadEntry f4);
// Waits for the five threads in index order.
void thread_end();

// Watchdog: one watchdog_tick at each deadline, 100 ms apart on CLOCK_MONOTONIC.
void* AppExit(void*);
// The watchdog's deadline after `last`, at `now`: last + 100 ms, so that a late wake-up
// moves no later tick; once that has passed too (a gap of a whole period: the process was
// stopped, the machine suspended), now + 100 ms, so that missed ticks are not made up
// back to back.
timespec watchdog_next_deadline(const timespec& last, const timespec& now);
// Telemetry: after RCNODE_TELEMETRY_DELAY_S, forever the address probe and a 3 s pause.
void* Mqttbeat(void*);
// Camera: after RCNODE_THREAD_DELAY_S opens the camera page once and ends.
void* opensh(void*);
// MQTT: after RCNODE_THREAD_DELAY_S runs the client.
void* Mqtt_onnect(void*);
// Millisecond counter: every 1 ms one delay_count_tick; asleep while held at 10000.
void* delay_count(void*);

// One watchdog tick without its sleep: count it; from the fifth tick after the last
// command call the active model's stop and hold the counter at 6.
void watchdog_tick();
// One millisecond: device_delay_count + 1, held at 10000.
void delay_count_tick();

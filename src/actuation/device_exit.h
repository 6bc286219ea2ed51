// Stop functions: bring every output of a model to rest. The watchdog calls the active
// model's one every 100 ms while idle, so each leaves the same state however often it runs.
#pragma once

void car_exit_0101();
void car_exit_0102();
void tank_exit_0201();
void tank_exit_0202();
void ship_exit_0301();
void ptz_exit_0401();

// End-of-process clean-up of the active model.
void Device_exit_end();

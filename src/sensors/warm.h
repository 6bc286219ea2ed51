// Battery alarm: warning indicator (pin 16), change-battery indicator (pin 20) and
// buzzer (pin 22), driven from the bus voltage while the machine is idle.
#pragma once

// Evaluates the level against warn_voltage_value / err_voltage_value; does nothing
// unless control::idle() (a control command arrived within the last ~500 ms). The
// outputs are written through control::alarm_output. Returns 0.
int alarm_control(float voltage);
// 1: pin 20 high, and pin 22 high if enable_buzzer_value; 0: pins 20 and 22 low.
// Returns state.
int alarm_highest(int state);
// 1: pin 16 high; 0: pin 16 low. Returns state.
int alarm_low(int state);

// The INA226 power monitor at address 0x40: battery bus voltage and current.
#pragma once

// Amperes per bit of the current register; 0 until INA226_calibrate.
extern float currentLSB;

// Opens the bus and selects the monitor; a failed select closes the bus again.
bool INA226_begin(int bus);
// Continuous shunt and bus conversion, 1 sample, 1.1 ms each (0x4127).
bool INA226_configure();
// Sets currentLSB = max_current_amps / 32767 and writes the calibration register.
// Non-positive or non-finite arguments are refused (false, nothing written).
bool INA226_calibrate(float shunt_ohms, float max_current_amps);
// Volts, 1.25 mV per bit; 0.0 when the read fails.
float INA226_readBusVoltage();
// Amperes, negative while charging; 0.0 when the read fails.
float INA226_readCurrent();
// Closes the bus; nothing re-opens it.
void INA226_end();

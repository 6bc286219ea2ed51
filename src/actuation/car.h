// Set-up of the two cars.
#pragma once

void car_Init_0101();
void car_Init_0102();

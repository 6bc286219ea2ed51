// Set-up of the two tanks.
#pragma once

void tank_Init_0201();
void tank_Init_0202();

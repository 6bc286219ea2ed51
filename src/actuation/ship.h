// Set-up of the boat.
#pragma once

void ship_Init_0301();

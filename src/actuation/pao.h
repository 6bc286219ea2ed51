// Set-up of the pan-tilt head.
#pragma once

void ptr_Init_0401();

/*
 * Sets up model "0301" through the shared set_up_model entry point.
 */
#include "actuation/ship.h"

#include "actuation/models.h"

void ship_Init_0301() { set_up_model("0301"); }

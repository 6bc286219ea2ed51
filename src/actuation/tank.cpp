/*
 * Both set-ups go through set_up_model, differing only in key.
 */
#include "actuation/tank.h"

#include "actuation/models.h"

void tank_Init_0201() { set_up_model("0201"); }

void tank_Init_0202() { set_up_model("0202"); }

/*
 * Passes the head's key to set_up_model, which does the work.
 */
#include "actuation/pao.h"

#include "actuation/models.h"

void ptr_Init_0401() { set_up_model("0401"); }

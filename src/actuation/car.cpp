/*
 * Each car's set-up passes its model name to the shared set_up_model.
 */
#include "actuation/car.h"

#include "actuation/models.h"

void car_Init_0101() { set_up_model("0101"); }

void car_Init_0102() { set_up_model("0102"); }

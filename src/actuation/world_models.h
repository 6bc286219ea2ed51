// The simulated world's numbers for each model, beside its record: what each output drives
// comes from the record's meanings, how the machine answers from the table here.
#pragma once

#include "actuation/models.h"
#include "platform/sim_world.h"

sim::WorldModel world_model(const ModelProfile& model);

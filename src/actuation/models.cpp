#include "actuation/models.h"

#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"

namespace {

constexpr ModelProfile kModels[] = {
    {"0101", 1, 101, car_Init_0101, car_exit_0101, speed_change, car_val_range},
    {"0102", 2, 102, car_Init_0102, car_exit_0102, car0102_speed_change, car0102_val_range},
    {"0201", 3, 201, tank_Init_0201, tank_exit_0201, nullptr, nullptr},
    {"0202", 4, 202, tank_Init_0202, tank_exit_0202, tank0202_change, tank0202_val_range},
    {"0301", 5, 301, ship_Init_0301, ship_exit_0301, ship_speed_change, ship_val_range},
    {"0401", 6, 401, ptr_Init_0401, ptz_exit_0401, PTZ_pwm_change, ptz_val_range},
};

}  // namespace

std::span<const ModelProfile> all_models() { return kModels; }

const ModelProfile* model_by_index(int index)
{
    for (const ModelProfile& m : kModels) {
        if (m.index == index)
            return &m;
    }
    return nullptr;
}

const ModelProfile* model_by_code(uint16_t code)
{
    for (const ModelProfile& m : kModels) {
        if (m.code == code)
            return &m;
    }
    return nullptr;
}

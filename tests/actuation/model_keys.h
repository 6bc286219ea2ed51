// The key of every row of the model record, for tests parameterised over all models: a new
// row is then checked without a new test.
#pragma once

#include <string>
#include <vector>

#include "actuation/models.h"

inline std::vector<std::string> model_keys()
{
    std::vector<std::string> keys;
    for (const ModelProfile& m : all_models())
        keys.emplace_back(m.key);
    return keys;
}

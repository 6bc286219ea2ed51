// Ownership of cJSON trees: released with the tree's owner, on every path.
#pragma once

#include <memory>

#include <cjson/cJSON.h>

struct JsonDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

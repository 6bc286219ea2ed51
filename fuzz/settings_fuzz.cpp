// The settings service's answer through analysis_request_json. After every input: the
// result is one of the documented codes, a refused answer changed no setting, and the
// shot speed stays a fraction.
#include <cstdint>
#include <string>

#include "cloud/request.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_globals();
    // The body as the write callback leaves it: the bytes received, then a NUL.
    const std::string body(reinterpret_cast<const char*>(data), size);
    const int code = analysis_request_json(body.c_str());
    if (code != 0 && code != 1 && code != 2 && code != 3 && code != 6 && code != 7)
        violation("analysis_request_json returned " + std::to_string(code));
    if (code != 0 &&
        (enable_buzzer_value || warn_voltage_value != 0.0 || err_voltage_value != 0.0 || shot_speed_value != 0.7))
        violation("answer refused with code " + std::to_string(code) + " but a setting changed");
    if (!(shot_speed_value >= 0.0 && shot_speed_value <= 1.0))
        violation("shot_speed_value " + std::to_string(shot_speed_value) + " is not a fraction");
    return 0;
}

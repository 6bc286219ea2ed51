// The ID file and the backup names: Device_File_Init on the fuzz root, with an ID file
// and a backup directory made from the input. After every input: the topics hold an ID
// fit for a topic (or the fallback), the three agree, and the fallback goes with no
// model set up.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "actuation/gpio_common.h"
#include "fuzz_root.h"
#include "identity/id_backup.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "support/control_api.h"

namespace fs = std::filesystem;

namespace {

// A name the input may give a directory entry: no '/', no NUL, not "." or "..".
std::string entry_name(FuzzedDataProvider& in)
{
    std::string name;
    if (in.ConsumeBool())
        name = "Deviceld.txt.";
    for (char c : in.ConsumeRandomLengthString(40)) {
        if (c != '/' && c != '\0')
            name += c;
    }
    if (name.empty() || name == "." || name == "..")
        name = "Deviceld.txt";
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_globals();
    const SimRoot& root = fuzz_root();
    std::error_code ec;
    fs::remove_all(root.file("deviceback"), ec);
    fs::remove(root.file("Deviceld.txt"), ec);

    FuzzedDataProvider in(data, size);
    const bool id_file = in.ConsumeBool();
    const std::string id_text = in.ConsumeRandomLengthString(64);
    if (id_file)
        root.write("Deviceld.txt", id_text);
    const int entries = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < entries; ++i) {
        const std::string name = entry_name(in);
        if (in.ConsumeBool())
            fs::create_directories(root.file("deviceback/" + name), ec);
        else
            root.write("deviceback/" + name, in.ConsumeRandomLengthString(64));
    }
    if (in.ConsumeBool())
        fs::create_directories(root.file("deviceback"), ec);

    // With no ID line and no backup the reader waits for one, as it must at start.
    if ((!id_file || id_text.empty()) && !read_device_back_fail())
        return 0;
    SimRoot::reset_globals();
    config_set(fuzz_settings());

    if (Device_File_Init() != 0)
        violation("Device_File_Init failed");
    const std::string id = TOPIC3;
    if (std::strlen(TOPIC3) >= sizeof TOPIC3_middle || !device_id_topic_safe(id))
        violation("the topic ID is unfit for a topic");
    if (std::string(TOPIC) != "app2dev/" + id || std::string(TOPIC2) != "dev2app/" + id)
        violation("the topics disagree: " + std::string(TOPIC) + ", " + TOPIC2 + ", " + id);
    if (device_name_exists != (control_api::model_code() == 0))
        violation("fallback " + std::to_string(device_name_exists) + " with model code " +
                  std::to_string(control_api::model_code()));
    if (device_name_exists && id != kFallbackDeviceId)
        violation("no model but the topic ID " + id);
    return 0;
}

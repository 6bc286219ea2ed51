// pad_and_convert over any text. After every input: 16 digits or fewer give two codes,
// longer text none, a half that does not begin with a hex digit is 0, and a text of hex
// digits only gives the value of its two halves.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "infrared/infrared_gun.h"

namespace {

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string hex(reinterpret_cast<const char*>(data), size);
    uint32_t out[2] = {0xdeadbeef, 0xdeadbeef};
    int count = -1;
    pad_and_convert(hex.c_str(), out, &count);
    const std::string text = hex.c_str();  // up to a NUL, as the function sees it
    if (text.size() > 16) {
        if (count != 0)
            broken("a text of " + std::to_string(text.size()) + " characters gave " + std::to_string(count) + " codes");
        return 0;
    }
    if (count != 2)
        broken("a text of " + std::to_string(text.size()) + " characters gave " + std::to_string(count) + " codes");
    const std::string padded = std::string(16 - text.size(), '0') + text;
    for (int half = 0; half < 2; ++half) {
        if (!std::isxdigit(static_cast<unsigned char>(padded[half * 8])) && out[half] != 0)
            broken("\"" + text + "\": half " + std::to_string(half) + " is not hex but gave " +
                   std::to_string(out[half]));
    }
    bool all_hex = true;
    for (unsigned char c : text)
        all_hex = all_hex && std::isxdigit(c);
    if (!all_hex)
        return 0;
    const auto high = static_cast<uint32_t>(std::strtoul(padded.substr(0, 8).c_str(), nullptr, 16));
    const auto low = static_cast<uint32_t>(std::strtoul(padded.substr(8).c_str(), nullptr, 16));
    if (out[0] != high || out[1] != low)
        broken("\"" + text + "\" gave the wrong codes");
    return 0;
}

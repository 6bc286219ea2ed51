// NEC pulse-distance timing on plain levels; the emitter's hardware adds any carrier.
#include "infrared/infrared_gun.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/delay.h"
#include "platform/gpio.h"

namespace {

constexpr int kOutput = 1;
constexpr int kInput = 0;
constexpr int kHigh = 1;
constexpr int kLow = 0;

constexpr int kLeaderMarkUs = 9000;
constexpr int kLeaderSpaceUs = 4500;
constexpr int kBitMarkUs = 560;
constexpr int kOneSpaceUs = 1690;
constexpr int kZeroSpaceUs = 560;
constexpr int kFramePauseUs = 500000;

void mark(int us)
{
    digitalWrite(kIrSendPin, kHigh);
    Delay_us(us);
}

void space(int us)
{
    digitalWrite(kIrSendPin, kLow);
    Delay_us(us);
}

// A receiver module's output is active low: low while the carrier is seen (a mark),
// high in a space. Busy-waits for the level and returns when it was first seen.
std::chrono::steady_clock::time_point wait_level(int level)
{
    while (digitalRead(kIrReceivePin) != level) {
    }
    return std::chrono::steady_clock::now();
}

long us_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

// A bit is told by the length of its space: 560 us a 0, 1690 us a 1.
constexpr long kOneSpaceThresholdUs = 1120;
// The leader is told from bits and repeat codes by its 9 ms mark and 4.5 ms space.
constexpr long kLeaderMarkMinUs = 7000;
constexpr long kLeaderSpaceMinUs = 3400;

uint32_t receive_frame()
{
    for (;;) {
        wait_level(kHigh);  // a frame starts with a falling edge from the idle level
        const auto mark_start = wait_level(kLow);
        const auto space_start = wait_level(kHigh);
        if (us_between(mark_start, space_start) < kLeaderMarkMinUs)
            continue;
        auto bit_start = wait_level(kLow);
        if (us_between(space_start, bit_start) < kLeaderSpaceMinUs)
            continue;  // a repeat code (2.25 ms space) or noise
        uint32_t code = 0;
        for (int bit = 31; bit >= 0; --bit) {
            const auto space = wait_level(kHigh);
            bit_start = wait_level(kLow);  // the next bit's mark, or the closing mark
            if (us_between(space, bit_start) > kOneSpaceThresholdUs)
                code |= 1u << bit;
        }
        return code;
    }
}

}  // namespace

int infrared_Init()
{
    pinMode(kIrSendPin, kOutput);
    pinMode(kIrReceivePin, kInput);
    return 0;
}

void sendNEC(uint32_t code)
{
    mark(kLeaderMarkUs);
    space(kLeaderSpaceUs);
    for (int bit = 31; bit >= 0; --bit) {
        mark(kBitMarkUs);
        space((code >> bit) & 1u ? kOneSpaceUs : kZeroSpaceUs);
    }
    // The closing mark ends the last bit's space for a receiver that times spaces.
    mark(kBitMarkUs);
    space(kFramePauseUs);
}

void pad_and_convert(const char* hex, uint32_t out[2], int* count)
{
    out[0] = out[1] = 0;
    *count = 0;
    size_t len = std::strlen(hex);
    if (len > static_cast<size_t>(kIrHexDigitsMax)) {
        std::fprintf(stderr, "红外编码超过 %d 位, 不发送: %s\n", kIrHexDigitsMax, hex);
        return;
    }
    char padded[kIrHexDigitsMax + 1];
    std::memset(padded, '0', kIrHexDigitsMax - len);
    std::memcpy(padded + (kIrHexDigitsMax - len), hex, len + 1);
    for (int offset = 0; offset < kIrHexDigitsMax; offset += 8) {
        char half[9] = {};
        std::memcpy(half, padded + offset, 8);
        unsigned int value = 0;  // not hex: sent as 0
        // strtoul alone would skip blanks and take a sign: " 33" or "-1" are no hex.
        // Eight digits always fit 32 bits.
        if (std::isxdigit(static_cast<unsigned char>(half[0])))
            value = static_cast<unsigned int>(std::strtoul(half, nullptr, 16));
        out[*count] = value;
        ++*count;
    }
}

void sendHexString(const char* hex)
{
    uint32_t codes[2];
    int count = 0;
    pad_and_convert(hex, codes, &count);
    for (int i = 0; i < count; ++i)
        sendNEC(codes[i]);
}

void receiveNEC_Multi(int frames)
{
    if (frames > kIrFramesMax)
        frames = kIrFramesMax;
    uint32_t codes[kIrFramesMax] = {};
    int stored = 0;
    for (int f = 0; f < frames; ++f)
        codes[stored++] = receive_frame();
    std::printf("Received HEX: ");
    for (int i = 0; i < stored; ++i)
        std::printf("%08X", codes[i]);
    std::printf("\n");
    std::fflush(stdout);
}

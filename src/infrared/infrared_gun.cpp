// NEC pulse-distance timing on plain levels; the emitter's hardware adds any carrier.
#include "infrared/infrared_gun.h"

#include <cctype>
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

void wait_high()
{
    while (digitalRead(kIrReceivePin) != kHigh) {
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
    for (int f = 0; f < frames; ++f) {
        uint32_t code = 0;
        wait_high();
        Delay_us(8500);
        for (int bit = 31; bit >= 0; --bit) {
            wait_high();
            Delay_us(500);
            if (digitalRead(kIrReceivePin) == kHigh) {
                code |= 1u << bit;
                Delay_us(1500);
            } else {
                Delay_us(500);
            }
        }
        codes[stored++] = code;
    }
    std::printf("Received HEX: ");
    for (int i = 0; i < stored; ++i)
        std::printf("%08X", codes[i]);
    std::printf("\n");
    std::fflush(stdout);
}

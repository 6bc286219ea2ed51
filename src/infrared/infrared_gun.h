// A bit-banged NEC-timing infrared link: sender on pin 25, receiver on pin 6.
#pragma once

#include <cstdint>

inline constexpr int kIrSendPin = 25;
inline constexpr int kIrReceivePin = 6;
// Longest hex text sendHexString takes (two 32-bit codes).
inline constexpr int kIrHexDigitsMax = 16;
// Most codes one receiveNEC_Multi reads.
inline constexpr int kIrFramesMax = 4;

// Pin 25 output, pin 6 input. Always 0.
int infrared_Init();
// One frame, bit 31 first: leader, 32 bits, the closing mark, a 0.5 s pause.
void sendNEC(uint32_t code);
// Up to 16 hex digits, left-padded with '0', as two codes (high half first); *count 2.
// A half that is not hex is 0. Longer text is refused: *count 0, a line on standard error.
void pad_and_convert(const char* hex, uint32_t out[2], int* count);
// pad_and_convert, then one frame per code.
void sendHexString(const char* hex);
// Reads frames codes (more than 4 are limited to 4) from an IR receiver module's
// active-low output, each bit told by the length of its space (over 1120 us: 1) after a
// 9 ms / 4.5 ms leader; a frame ends with the sender's closing mark. Prints "Received HEX: "
// and each code as %08X on standard output. Blocks until every code has been read.
void receiveNEC_Multi(int frames);

#pragma once

#include <cstddef>
#include <cstdint>

// G.711 A-law and mu-law conversions. The table conversions need the tables filled once, by
// g711_tableinit() at library initialisation (the codec classes call it too, so forgetting it cannot
// yield silent audio); the single-value conversions compute directly.

// Fills the four tables, in the order linear-to-A-law, linear-to-mu-law, A-law-to-linear,
// mu-law-to-linear; only the first call does the work. Safe from any thread.
void g711_tableinit();

// Each fills one table (indexed by the sample's 16 bits read as unsigned, or by the code).
void pcm16_alaw_tableinit();
void pcm16_ulaw_tableinit();
void alaw_pcm16_tableinit();
void ulaw_pcm16_tableinit();

extern uint8_t linear_to_alaw[65536];
extern uint8_t linear_to_ulaw[65536];
extern int16_t alaw_to_linear[256];
extern int16_t ulaw_to_linear[256];

void pcm16_to_alaw(size_t count, const int16_t* src, uint8_t* dst);
void pcm16_to_ulaw(size_t count, const int16_t* src, uint8_t* dst);
void alaw_to_pcm16(size_t count, const uint8_t* src, int16_t* dst);
void ulaw_to_pcm16(size_t count, const uint8_t* src, int16_t* dst);

uint8_t linear2alaw(int16_t pcm);
int16_t alaw2linear(uint8_t code);
uint8_t linear2ulaw(int16_t pcm);
int16_t ulaw2linear(uint8_t code);
// Direct transcoding between the laws; the codecs do not use it.
uint8_t alaw2ulaw(uint8_t code);
uint8_t ulaw2alaw(uint8_t code);

/*
 * Converts between 16-bit linear samples and the 8-bit A-law and mu-law codes. Four functions
 * compute single values; the table fillers run them over every possible input, and the buffer
 * conversions then only look results up. The tables are shared globals that start as zeros, so
 * they must be filled before a buffer conversion runs.
 */
#include "G711.h"

#include <mutex>

uint8_t linear_to_alaw[65536];
uint8_t linear_to_ulaw[65536];
int16_t alaw_to_linear[256];
int16_t ulaw_to_linear[256];

namespace
{
    constexpr int ULAW_BIAS = 0x84;        // added to the 16-bit magnitude (33 on the 14-bit scale)
    constexpr int ULAW_CLIP = 8159;        // largest 14-bit magnitude before the bias

    // Segment of a magnitude: the number of the first upper bound it does not exceed, 8 when above all.
    int segmentOf(int value, const int* ends)
    {
        for (int seg = 0; seg < 8; seg++)
        {
            if (value <= ends[seg])
            {
                return seg;
            }
        }
        return 8;
    }

    std::once_flag g_tablesOnce;
}

uint8_t linear2alaw(int16_t pcm)
{
    // Upper bounds of the eight segments, on the 13-bit scale. Sample 1000 becomes 125, which
    // falls in segment 2 with step bits 15: 0x2F, and 0xFA after the mask. alaw2linear turns 0xFA
    // back into 1008.
    static const int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int value = pcm >> 3;       // 13 most significant bits
    int mask;
    if (value >= 0)
    {
        mask = 0xD5;            // sign bit set, even bits inverted
    }
    else
    {
        mask = 0x55;
        // The extra -1 mirrors the negative half onto 0 to 4095, so -32768 (-4096 here) still fits
        // the last segment.
        value = -value - 1;
    }
    int seg = segmentOf(value, ends);
    if (seg >= 8)
    {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    int code = seg << 4;
    // Segments 0 and 1 have the same step size, so both drop one bit; higher ones drop as many
    // bits as their number. The mask removes the leading bit, which the segment already implies.
    code |= seg < 2 ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
    return static_cast<uint8_t>(code ^ mask);
}

int16_t alaw2linear(uint8_t code)
{
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
    {
        // Half a step of 16, which places the result in the middle of its interval. The 0x108
        // below adds the same 8 plus the implied leading bit.
        t += 8;
    }
    else
    {
        t = (t + 0x108) << (seg - 1);
    }
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

uint8_t linear2ulaw(int16_t pcm)
{
    static const int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int value = pcm >> 2;       // 14 most significant bits
    int mask;
    if (value < 0)
    {
        value = -value;
        mask = 0x7F;
    }
    else
    {
        mask = 0xFF;
    }
    if (value > ULAW_CLIP)
    {
        value = ULAW_CLIP;
    }
    // The bias of 33 lines the segments up with powers of two. Sample 1000 gives 250, then 283:
    // segment 3, step bits 1, code 0xCE, which decodes to 988.
    value += ULAW_BIAS >> 2;
    int seg = segmentOf(value, ends);
    // Reached by clipped values: 8159 + 33 is 8192, one past the last bound. They get the largest
    // code of their sign, 0x80 or 0x00.
    if (seg >= 8)
    {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    int code = (seg << 4) | ((value >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

int16_t ulaw2linear(uint8_t code)
{
    int u = ~code & 0xFF;
    int t = (((u & 0x0F) << 3) + ULAW_BIAS) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? ULAW_BIAS - t : t - ULAW_BIAS);
}

uint8_t alaw2ulaw(uint8_t code)
{
    // Goes through the linear value, so it rounds a second time: 0xFA becomes 1008, then 0xCE.
    return linear2ulaw(alaw2linear(code));
}

uint8_t ulaw2alaw(uint8_t code)
{
    return linear2alaw(ulaw2linear(code));
}

void pcm16_alaw_tableinit()
{
    for (int i = 0; i < 65536; i++)
    {
        linear_to_alaw[i] = linear2alaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
    }
}

void pcm16_ulaw_tableinit()
{
    for (int i = 0; i < 65536; i++)
    {
        linear_to_ulaw[i] = linear2ulaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
    }
}

void alaw_pcm16_tableinit()
{
    for (int i = 0; i < 256; i++)
    {
        alaw_to_linear[i] = alaw2linear(static_cast<uint8_t>(i));
    }
}

void ulaw_pcm16_tableinit()
{
    for (int i = 0; i < 256; i++)
    {
        ulaw_to_linear[i] = ulaw2linear(static_cast<uint8_t>(i));
    }
}

void g711_tableinit()
{
    // Callers that arrive during the first fill wait for it to finish, so none returns with
    // half-filled tables.
    std::call_once(g_tablesOnce, [] {
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
    });
}

void pcm16_to_alaw(size_t count, const int16_t* src, uint8_t* dst)
{
    for (size_t i = 0; i < count; i++)
    {
        // The cast maps negative samples to the upper half of the table, -1 to 65535; a plain
        // negative index would fall outside it.
        dst[i] = linear_to_alaw[static_cast<uint16_t>(src[i])];
    }
}

void pcm16_to_ulaw(size_t count, const int16_t* src, uint8_t* dst)
{
    for (size_t i = 0; i < count; i++)
    {
        dst[i] = linear_to_ulaw[static_cast<uint16_t>(src[i])];
    }
}

void alaw_to_pcm16(size_t count, const uint8_t* src, int16_t* dst)
{
    for (size_t i = 0; i < count; i++)
    {
        dst[i] = alaw_to_linear[src[i]];
    }
}

void ulaw_to_pcm16(size_t count, const uint8_t* src, int16_t* dst)
{
    for (size_t i = 0; i < count; i++)
    {
        dst[i] = ulaw_to_linear[src[i]];
    }
}

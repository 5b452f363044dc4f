#pragma once

// A voice detector instance with the small interface the audio classes use: rates of 8000, 16000,
// 32000 and 48000 Hz, frames of 10, 20 or 30 ms of mono audio. Built over the legacy detector of
// libwebrtc-audio-processing.

#include <cstddef>
#include <cstdint>

typedef struct Fvad Fvad;

// Null when no instance can be made. A new instance runs mode 0 at 8000 Hz.
Fvad* fvad_new();

void fvad_free(Fvad* inst);

// Clears all state and returns to mode 0 at 8000 Hz.
void fvad_reset(Fvad* inst);

// Modes 0 (quality) to 3 (very aggressive); 0 on success, -1 for any other mode.
int fvad_set_mode(Fvad* inst, int mode);

// 0 on success, -1 for a rate other than 8000, 16000, 32000 or 48000 (the rate is then unchanged).
int fvad_set_sample_rate(Fvad* inst, int sampleRate);

// 1 voice, 0 no voice, -1 when the length is not 10, 20 or 30 ms at the current rate.
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);

/*
 * Writes one rate and channel count into both format pairs that a codec holds.
 */
#include "IEngineAudioFormat.h"

#include "AudioEntity.h"

void applyEngineFormat(AudioEntity& codec, int rate, int channels)
{
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.setEngineSamplingRate(static_cast<size_t>(rate));
    codec.setEngineChannels(static_cast<size_t>(channels));
}

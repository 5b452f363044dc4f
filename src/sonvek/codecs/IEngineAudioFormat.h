#pragma once

class AudioEntity;

// The engine's internal audio format as the codec map needs it: the policy's internal rate and
// channel count. The engine implements it; tools and tests use a fixed one.
class IEngineAudioFormat
{
public:
    virtual ~IEngineAudioFormat() = default;
    virtual int getInternalRate() const = 0;
    virtual int getInternalChannels() const = 0;
};

class FixedEngineAudioFormat : public IEngineAudioFormat
{
public:
    FixedEngineAudioFormat(int rate, int channels) : _rate(rate), _channels(channels) {}
    int getInternalRate() const override { return _rate; }
    int getInternalChannels() const override { return _channels; }

private:
    int _rate;
    int _channels;
};

// Stamps a codec with the engine format: the entity's input format and its engine rate and channels,
// which are always the same pair.
void applyEngineFormat(AudioEntity& codec, int rate, int channels);

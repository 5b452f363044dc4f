#pragma once

#include "IDecoder.h"
#include "IEncoder.h"
#include "SonvekLm.h"

class LoadableModule;

namespace ConfigurationObjects
{
    class ExternalCodecDescriptor;
}

// Adapters from the codec interfaces to a codec module's table. The module gets and returns
// engine-format audio unchanged; its results are checked before they are passed on.
class ExternalEncoder : public IEncoder
{
public:
    explicit ExternalEncoder(LoadableModule* lm);
    ~ExternalEncoder() override;

    bool start() override;
    void stop() override;
    void reset() override;
    void feed(const int16_t* pInput, size_t inputSize, AudioUtils::Vad::VadResult_t vadResult) override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    // No transmit smoothing: packets go out as soon as they are extracted.
    double getSmoothingTxMs() override;

private:
    const LmVTCodec_t* vt();
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor();

    LoadableModule* _lm;            // borrowed: the engine unloads modules after its codecs are gone
    SONVEK_HANDLE _hnd = 0;
};

class ExternalDecoder : public IDecoder
{
public:
    explicit ExternalDecoder(LoadableModule* lm);
    ~ExternalDecoder() override;

    bool start() override;
    void stop() override;
    void reset() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    const LmVTCodec_t* vt();
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor();

    LoadableModule* _lm;            // borrowed
    SONVEK_HANDLE _hnd = 0;
};

namespace ExternalCodec
{
    // The module's codec table when the module is loaded and its table is large enough for one.
    const LmVTCodec_t* codecTableOf(LoadableModule* lm);
    // Whether a loaded module can serve as a codec: a codec table, and a descriptor with an RTP
    // payload type of 0 to 127, a positive rate, 1 or 2 channels and a positive RTP clock multiplier.
    // Logs why not.
    bool isUsableCodecModule(LoadableModule* lm);
}

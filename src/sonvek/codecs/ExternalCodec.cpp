/*
 * Lets a loadable module act as encoder or decoder by forwarding the codec calls through the
 * module's function table. isUsableCodecModule vets the table and descriptor, and the adapters
 * rely on that, since they call the table's functions without testing each pointer. start creates
 * a module instance and keeps its handle, the data calls pass that handle along, and stop deletes
 * the instance. A handle of 0 means no instance exists, and the data calls then do nothing or
 * report a failure.
 */
#include "ExternalCodec.h"

#include "ConfigurationObjectsPolicy.h"
#include "LoadableModule.h"
#include "Log.h"

#include <climits>

namespace
{
    const char* const ENCODER_TAG = "ExternalEncoder";
    const char* const DECODER_TAG = "ExternalDecoder";
    const char* const MODULE_TAG = "ExternalCodec";
}

namespace ExternalCodec
{
    const LmVTCodec_t* codecTableOf(LoadableModule* lm)
    {
        if (lm == nullptr)
        {
            return nullptr;
        }
        const LmVTBase_t* base = lm->getModuleVt();
        // The module states its own table size. A smaller table ends before the codec entries, so
        // reading them would run past its end.
        if (base == nullptr || base->vtSize < sizeof(LmVTCodec_t))
        {
            return nullptr;
        }
        // Valid only because the codec table begins with the base table, its member `base`.
        return reinterpret_cast<const LmVTCodec_t*>(base);
    }

    bool isUsableCodecModule(LoadableModule* lm)
    {
        if (lm == nullptr)
        {
            return false;
        }
        const char* name = lm->getEm()->name.c_str();
        const LmVTCodec_t* vt = codecTableOf(lm);
        if (vt == nullptr)
        {
            LOG_E(MODULE_TAG, "module '%s' has no codec table (need %zu bytes)", name, sizeof(LmVTCodec_t));
            return false;
        }
        // These are the eight entries the adapters call. One left null would pass start or fail
        // much later, in the middle of a call, so the module is turned down here.
        if (vt->base.createInstance == nullptr || vt->base.deleteInstance == nullptr || vt->base.startInstance == nullptr
            || vt->base.resetInstance == nullptr || vt->setEncoderFramingMs == nullptr || vt->feedEncoder == nullptr
            || vt->extractFromEncoder == nullptr || vt->decodeUsingDecoder == nullptr)
        {
            LOG_E(MODULE_TAG, "module '%s' leaves codec functions empty", name);
            return false;
        }
        // The descriptor arrives without a checked type; the cast relies on the module having been
        // loaded with a codec descriptor.
        auto* d = static_cast<const ConfigurationObjects::ExternalCodecDescriptor*>(lm->getModuleDescriptor());
        if (d == nullptr)
        {
            LOG_E(MODULE_TAG, "module '%s' has no descriptor", name);
            return false;
        }
        // The payload type field in an RTP header has 7 bits, hence the limit of 127.
        if (d->rtpPayloadType < 0 || d->rtpPayloadType > 127 || d->samplingRate <= 0 || d->channels < 1
            || d->channels > 2 || d->rtpTsMultiplier <= 0)
        {
            LOG_E(MODULE_TAG,
                  "module '%s' refused: descriptor rtpPayloadType=%d samplingRate=%d channels=%d "
                  "rtpTsMultiplier=%d",
                  name, d->rtpPayloadType, d->samplingRate, d->channels, d->rtpTsMultiplier);
            return false;
        }
        return true;
    }
}

ExternalEncoder::ExternalEncoder(LoadableModule* lm) : _lm(lm)
{
}

ExternalEncoder::~ExternalEncoder()
{
    // Deletes an instance that is still running, which needs the module to be loaded still. The
    // virtual call resolves to this class's own stop here.
    stop();
}

const LmVTCodec_t* ExternalEncoder::vt()
{
    return ExternalCodec::codecTableOf(_lm);
}

const ConfigurationObjects::ExternalCodecDescriptor* ExternalEncoder::descriptor()
{
    return _lm != nullptr ? static_cast<const ConfigurationObjects::ExternalCodecDescriptor*>(_lm->getModuleDescriptor())
                          : nullptr;
}

bool ExternalEncoder::start()
{
    // A second start keeps the running instance; creating another would overwrite the handle and
    // leak the first.
    if (_hnd != 0)
    {
        return true;
    }
    const LmVTCodec_t* t = vt();
    const ConfigurationObjects::ExternalCodecDescriptor* d = descriptor();
    if (t == nullptr || d == nullptr)
    {
        return false;
    }
    // The same table serves both directions, so this text tells the module which kind of instance
    // to make.
    _hnd = t->base.createInstance("{\"type\":\"encoder\"}");
    if (_hnd == 0)
    {
        return false;
    }
    LOG_D(ENCODER_TAG, "{%p} created encoder '%s'", static_cast<void*>(this), _lm->getEm()->name.c_str());
    _rtpTsMultiplier = static_cast<uint16_t>(d->rtpTsMultiplier);
    // The framing is handed over between creation and start. The module hears of it only here, so
    // a later change reaches it after a stop and a new start.
    t->setEncoderFramingMs(_hnd, _framingMs);
    t->base.startInstance(_hnd);
    prepareConverter(d->samplingRate, d->channels);
    return true;
}

void ExternalEncoder::stop()
{
    if (_hnd == 0)
    {
        return;
    }
    // A non-zero handle implies that start found a table, so _lm is not null here.
    LOG_D(ENCODER_TAG, "{%p} destroyed encoder '%s'", static_cast<void*>(this), _lm->getEm()->name.c_str());
    const LmVTCodec_t* t = vt();
    if (t != nullptr)
    {
        t->base.deleteInstance(_hnd);
    }
    // Cleared even if the table could not be fetched, so a repeated stop, or the destructor after
    // it, does nothing.
    _hnd = 0;
}

void ExternalEncoder::reset()
{
    const LmVTCodec_t* t = vt();
    if (_hnd != 0 && t != nullptr)
    {
        t->base.resetInstance(_hnd);
    }
    // The base class is reset even when there is no instance to reset.
    IEncoder::reset();
}

void ExternalEncoder::feed(const int16_t* pInput, size_t inputSize, AudioUtils::Vad::VadResult_t vadResult)
{
    const LmVTCodec_t* t = vt();
    if (_hnd == 0 || t == nullptr || pInput == nullptr || inputSize == 0)
    {
        return;
    }
    // The audio goes straight to the module instead of through the base class's feed, so extract
    // asks the module for packets and not the packet buffer the built-in codecs use.
    t->feedEncoder(_hnd, pInput, inputSize, static_cast<int>(vadResult));
}

size_t ExternalEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    const LmVTCodec_t* t = vt();
    if (_hnd == 0 || t == nullptr)
    {
        return 0;
    }
    // The module writes its count to a local, so the caller's count stays 0 when the packet is
    // empty or dropped.
    size_t samples = 0;
    size_t bytes = t->extractFromEncoder(_hnd, pOutput, &samples);
    if (bytes > MAX_PAYLOAD_BYTES)
    {
        LOG_E(ENCODER_TAG, "{%p} module '%s' produced %zu bytes, more than %zu: dropped",
              static_cast<void*>(this), _lm->getEm()->name.c_str(), bytes, MAX_PAYLOAD_BYTES);
        return 0;
    }
    if (bytes > 0)
    {
        *pSamplesEncoded = samples;
    }
    return bytes;
}

int ExternalEncoder::getImplementationSamplingRate()
{
    const ConfigurationObjects::ExternalCodecDescriptor* d = descriptor();
    // The rate comes from the descriptor, so it is available before start; 0 means there is no
    // descriptor.
    return d != nullptr ? d->samplingRate : 0;
}

int ExternalEncoder::getImplementationChannels()
{
    const ConfigurationObjects::ExternalCodecDescriptor* d = descriptor();
    return d != nullptr ? d->channels : 0;
}

double ExternalEncoder::getSmoothingTxMs()
{
    return 0.0;
}

ExternalDecoder::ExternalDecoder(LoadableModule* lm) : _lm(lm)
{
}

ExternalDecoder::~ExternalDecoder()
{
    stop();
}

const LmVTCodec_t* ExternalDecoder::vt()
{
    return ExternalCodec::codecTableOf(_lm);
}

const ConfigurationObjects::ExternalCodecDescriptor* ExternalDecoder::descriptor()
{
    return _lm != nullptr ? static_cast<const ConfigurationObjects::ExternalCodecDescriptor*>(_lm->getModuleDescriptor())
                          : nullptr;
}

bool ExternalDecoder::start()
{
    if (_hnd != 0)
    {
        return true;
    }
    const LmVTCodec_t* t = vt();
    // The descriptor is not used further here, but the rate and channel getters would return 0
    // without one.
    if (t == nullptr || descriptor() == nullptr)
    {
        return false;
    }
    _hnd = t->base.createInstance("{\"type\":\"decoder\"}");
    if (_hnd == 0)
    {
        return false;
    }
    LOG_D(DECODER_TAG, "{%p} created decoder '%s'", static_cast<void*>(this), _lm->getEm()->name.c_str());
    t->base.startInstance(_hnd);
    prepareConverter();
    return true;
}

void ExternalDecoder::stop()
{
    if (_hnd == 0)
    {
        return;
    }
    LOG_D(DECODER_TAG, "{%p} destroyed decoder '%s'", static_cast<void*>(this), _lm->getEm()->name.c_str());
    const LmVTCodec_t* t = vt();
    if (t != nullptr)
    {
        t->base.deleteInstance(_hnd);
    }
    _hnd = 0;
}

void ExternalDecoder::reset()
{
    const LmVTCodec_t* t = vt();
    if (_hnd != 0 && t != nullptr)
    {
        t->base.resetInstance(_hnd);
    }
}

int ExternalDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    const LmVTCodec_t* t = vt();
    // Only a missing instance, table or output buffer is refused here. A null or empty input goes
    // on to the module, which decides what to make of it.
    if (_hnd == 0 || t == nullptr || pOutput == nullptr)
    {
        _dfr = dfCodec;
        return 0;
    }
    int n = t->decodeUsingDecoder(_hnd, pInput, inputSize, pOutput, maxOutputSize);
    // Must come before the comparison below: a negative count cast to size_t would look like a
    // huge one.
    if (n < 0)
    {
        _dfr = dfCodec;
        return 0;
    }
    // The result is an int, so the limit is also held to INT_MAX. With room for 320 samples, a
    // reported 500 is logged and returned as 320.
    size_t cap = maxOutputSize < static_cast<size_t>(INT_MAX) ? maxOutputSize : static_cast<size_t>(INT_MAX);
    if (static_cast<size_t>(n) > cap)
    {
        LOG_W(DECODER_TAG, "{%p} module '%s' reported %d samples for room of %zu",
              static_cast<void*>(this), _lm->getEm()->name.c_str(), n, maxOutputSize);
        n = static_cast<int>(cap);
    }
    return n;
}

int ExternalDecoder::getImplementationSamplingRate()
{
    const ConfigurationObjects::ExternalCodecDescriptor* d = descriptor();
    return d != nullptr ? d->samplingRate : 0;
}

int ExternalDecoder::getImplementationChannels()
{
    const ConfigurationObjects::ExternalCodecDescriptor* d = descriptor();
    return d != nullptr ? d->channels : 0;
}

#pragma once

#include "ConfigurationObjectsGroup.h"
#include "ConfigurationObjectsPolicy.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IDecoder;
class IEncoder;
class IEngineAudioFormat;
class LoadableModule;

// The engine's codec map: every codec it can use, keyed; the RTP payload types it accepts; and the one
// factory of encoders and decoders. Written while the engine applies its policy and loads its codec
// modules, only read afterwards, so no lock.
class RtpPayloadManager
{
public:
    typedef struct _CodecMapEntry_t
    {
        int sonvekType = 0;
        int rtpPayloadType = -1;
        std::string name;
        bool builtIn = false;
        LoadableModule* lm = nullptr;   // borrowed: the engine owns its modules
    } CodecMapEntry_t;

    // Keys of module codecs start here, after every built-in one.
    static constexpr uint32_t EXTERNAL_KEY_BASE = 0x10000;
    static const char* const DEFAULT_RTP_MAP_JSON;

    explicit RtpPayloadManager(const IEngineAudioFormat* engineFormat);
    virtual ~RtpPayloadManager();

    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;

    // The built-in codec list, parsed.
    static std::vector<ConfigurationObjects::RtpMapEntry> defaultRtpMap();

    // Rebuilds the map from a codec list, then binds the registered codec modules again, so a policy
    // update keeps them.
    void updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>* entries);
    // Empties both maps and forgets the registered modules; the key counter keeps its value.
    void clearMap();

    uint32_t keyOfName(const std::string& name) const;
    uint32_t keyOfPayloadType(uint16_t pt) const;
    uint32_t keyOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code) const;
    uint32_t determineKey(ConfigurationObjects::TxAudio::TxCodec_t code, const std::string& name) const;
    uint16_t payloadTypeOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code) const;
    bool isSupportedPayloadType(uint16_t pt) const;
    bool isSupportedEncoder(ConfigurationObjects::TxAudio::TxCodec_t code) const;

    // New, not yet started codecs owned by the caller, or null.
    IDecoder* getDecoderByKey(uint32_t key) const;
    IDecoder* getDecoderByPayloadType(uint16_t pt) const;
    IDecoder* getDecoderByName(const std::string& name) const;
    IEncoder* getEncoderByKey(uint32_t key, bool allowDtx) const;
    IEncoder* getEncoderByCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code, bool allowDtx) const;
    IEncoder* getEncoderByName(const std::string& name, bool allowDtx) const;

    // Binds a loaded codec module (its descriptor stored in the module) into the map; false, with a
    // log line, for a module that cannot serve as a codec.
    bool registerExternalCodec(LoadableModule* lm);
    // Forgets a module before its owner unloads it: its entries keep their keys and payload types
    // but make no codecs until a module of the same name is registered again.
    void unregisterExternalCodec(LoadableModule* lm);

    const std::map<uint32_t, CodecMapEntry_t>& getCodecs() const { return _codecs; }

private:
    bool bindModule(LoadableModule* lm);
    const CodecMapEntry_t* entryOf(uint32_t key) const;
    void applyEngineFormatTo(class AudioEntity& codec) const;

    const IEngineAudioFormat* _pEngine;                 // borrowed: the engine outlives its map
    std::map<uint32_t, CodecMapEntry_t> _codecs;
    uint16_t _codecMapKey = 0;
    std::map<uint16_t, uint32_t> _codecPtMap;
    std::vector<LoadableModule*> _modules;              // borrowed: bound again after every updateMap
};

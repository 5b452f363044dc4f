/*
 * Maps RTP payload types, codec codes and names to codec entries, and builds encoders and decoders
 * from them. Every lookup first resolves to a numeric key, where 0 means not found, and the
 * factories then choose a class by the entry's name or by its bound module. updateMap replaces the
 * entries and binds the registered modules again, so a module survives a new map. The entries, the
 * payload type index and the module list must stay consistent with each other, and nothing here
 * locks them.
 */
#include "RtpPayloadManager.h"

#include "AmrNbCodec.h"
#include "Codec2Codec.h"
#include "CvsdCodec.h"
#include "ExternalCodec.h"
#include "G711Codec.h"
#include "G729Codec.h"
#include "GsmCodec.h"
#include "IEngineAudioFormat.h"
#include "LoadableModule.h"
#include "Log.h"
#include "OpusCodec.h"
#include "PcmCodec.h"
#include "SpeexNbCodec.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <climits>

namespace
{
    const char* const TAG = "RtpPayloadManager";

    bool equalsNoCase(const std::string& a, const char* b)
    {
        size_t n = std::char_traits<char>::length(b);
        if (a.size() != n)
        {
            return false;
        }
        for (size_t i = 0; i < n; i++)
        {
            // The casts are needed because tolower is undefined for negative values, which a plain
            // char above 127 can have.
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            {
                return false;
            }
        }
        return true;
    }

    bool equalsNoCase(const std::string& a, const std::string& b)
    {
        // The size check matters for a name with an embedded zero: c_str() would be compared only
        // up to that zero, and a longer b could match a shorter a.
        return equalsNoCase(a, b.c_str()) && a.size() == b.size();
    }

    bool beginsNoCase(const std::string& s, const char* prefix)
    {
        size_t n = std::char_traits<char>::length(prefix);
        return s.size() >= n && equalsNoCase(s.substr(0, n), prefix);
    }

    // The decimal number whose digits start at index at; 0 without digits, INT_MAX when larger.
    int numberAt(const std::string& s, size_t at)
    {
        long long v = 0;
        for (size_t i = at; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
        {
            v = v * 10 + (s[i] - '0');
            // Checked after each digit, so v stays far below the range of long long however many
            // digits the name has. With "ctOpus16000" and index 6 the result is 16000.
            if (v > INT_MAX)
            {
                return INT_MAX;
            }
        }
        return static_cast<int>(v);
    }

    struct AmrMode
    {
        const char* name;
        AmrNbEncoder::Rate rate;
    };

    // Needed by the encoder only, which must be told its mode. The decoder is built for any name
    // that starts with ctAmrNb.
    const AmrMode AMR_MODES[] = {
        {"ctAmrNb4750", AmrNbEncoder::MR475},   {"ctAmrNb5150", AmrNbEncoder::MR515},
        {"ctAmrNb5900", AmrNbEncoder::MR590},   {"ctAmrNb6700", AmrNbEncoder::MR670},
        {"ctAmrNb7400", AmrNbEncoder::MR740},   {"ctAmrNb7950", AmrNbEncoder::MR795},
        {"ctAmrNb10200", AmrNbEncoder::MR1020}, {"ctAmrNb12200", AmrNbEncoder::MR1220},
    };
}

// Modes of one family may share a payload type when their decoder is built the same way: all AMR
// entries use 122 and all Opus entries 118. The Codec2 entries each have their own, because the
// decoder takes its mode from the entry's name and so must be found by payload type alone. Entry
// order matters too, since updateMap lets the last entry with a payload type win.
const char* const RtpPayloadManager::DEFAULT_RTP_MAP_JSON = "["
    R"({"sonvekType":1,"rtpPayloadType":0,"name":"ctG711ulaw"},)"
    R"({"sonvekType":2,"rtpPayloadType":8,"name":"ctG711alaw"},)"
    R"({"sonvekType":3,"rtpPayloadType":3,"name":"ctGsm610"},)"
    R"({"sonvekType":4,"rtpPayloadType":18,"name":"ctG729a"},)"
    R"({"sonvekType":5,"rtpPayloadType":99,"name":"ctPcm"},)"
    R"({"sonvekType":10,"rtpPayloadType":122,"name":"ctAmrNb4750"},)"
    R"({"sonvekType":11,"rtpPayloadType":122,"name":"ctAmrNb5150"},)"
    R"({"sonvekType":12,"rtpPayloadType":122,"name":"ctAmrNb5900"},)"
    R"({"sonvekType":13,"rtpPayloadType":122,"name":"ctAmrNb6700"},)"
    R"({"sonvekType":14,"rtpPayloadType":122,"name":"ctAmrNb7400"},)"
    R"({"sonvekType":15,"rtpPayloadType":122,"name":"ctAmrNb7950"},)"
    R"({"sonvekType":16,"rtpPayloadType":122,"name":"ctAmrNb10200"},)"
    R"({"sonvekType":17,"rtpPayloadType":122,"name":"ctAmrNb12200"},)"
    R"({"sonvekType":20,"rtpPayloadType":118,"name":"ctOpus6000"},)"
    R"({"sonvekType":21,"rtpPayloadType":118,"name":"ctOpus8000"},)"
    R"({"sonvekType":22,"rtpPayloadType":118,"name":"ctOpus10000"},)"
    R"({"sonvekType":23,"rtpPayloadType":118,"name":"ctOpus12000"},)"
    R"({"sonvekType":24,"rtpPayloadType":118,"name":"ctOpus14000"},)"
    R"({"sonvekType":25,"rtpPayloadType":118,"name":"ctOpus16000"},)"
    R"({"sonvekType":26,"rtpPayloadType":118,"name":"ctOpus18000"},)"
    R"({"sonvekType":27,"rtpPayloadType":118,"name":"ctOpus20000"},)"
    R"({"sonvekType":28,"rtpPayloadType":118,"name":"ctOpus22000"},)"
    R"({"sonvekType":29,"rtpPayloadType":118,"name":"ctOpus24000"},)"
    R"({"sonvekType":30,"rtpPayloadType":97,"name":"ctSpxNb2150"},)"
    R"({"sonvekType":31,"rtpPayloadType":97,"name":"ctSpxNb3950"},)"
    R"({"sonvekType":32,"rtpPayloadType":97,"name":"ctSpxNb5950"},)"
    R"({"sonvekType":33,"rtpPayloadType":97,"name":"ctSpxNb8000"},)"
    R"({"sonvekType":34,"rtpPayloadType":97,"name":"ctSpxNb11000"},)"
    R"({"sonvekType":35,"rtpPayloadType":97,"name":"ctSpxNb15000"},)"
    R"({"sonvekType":36,"rtpPayloadType":97,"name":"ctSpxNb18200"},)"
    R"({"sonvekType":37,"rtpPayloadType":97,"name":"ctSpxNb24600"},)"
    R"({"sonvekType":40,"rtpPayloadType":88,"name":"ctC2450"},)"
    R"({"sonvekType":41,"rtpPayloadType":87,"name":"ctC2700"},)"
    R"({"sonvekType":42,"rtpPayloadType":85,"name":"ctC21200"},)"
    R"({"sonvekType":43,"rtpPayloadType":84,"name":"ctC21300"},)"
    R"({"sonvekType":44,"rtpPayloadType":83,"name":"ctC21400"},)"
    R"({"sonvekType":45,"rtpPayloadType":82,"name":"ctC21600"},)"
    R"({"sonvekType":46,"rtpPayloadType":81,"name":"ctC22400"},)"
    R"({"sonvekType":47,"rtpPayloadType":80,"name":"ctC23200"},)"
    R"({"sonvekType":60,"rtpPayloadType":98,"name":"ctCvsd"})"
    "]";

// The pointer is kept, not owned, and is read each time a codec is built, so the format object
// must outlive its use here. Null is allowed and selects the fallback format.
RtpPayloadManager::RtpPayloadManager(const IEngineAudioFormat* engineFormat) : _pEngine(engineFormat)
{
    LOG_D(TAG, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

std::vector<ConfigurationObjects::RtpMapEntry> RtpPayloadManager::defaultRtpMap()
{
    std::vector<ConfigurationObjects::RtpMapEntry> list;
    // With exceptions turned off, a parse error yields a discarded value, which fails the array
    // test below and gives an empty list.
    nlohmann::json j = nlohmann::json::parse(DEFAULT_RTP_MAP_JSON, nullptr, false);
    if (!j.is_array())
    {
        return list;
    }
    for (const auto& item : j)
    {
        ConfigurationObjects::RtpMapEntry e;
        // Each object is turned back into text because deserialize takes a JSON string.
        e.deserialize(item.dump().c_str());
        list.push_back(e);
    }
    return list;
}

// Numbering restarts at 1, so keys obtained before this call may afterwards name a different
// codec. A null list leaves only the entries that registered modules create.
void RtpPayloadManager::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>* entries)
{
    _codecs.clear();
    _codecPtMap.clear();
    _codecMapKey = 0;
    if (entries != nullptr)
    {
        for (const auto& e : *entries)
        {
            _codecMapKey++;
            uint32_t key = _codecMapKey;
            if (e.sonvekType == -1)
            {
                // The counter advances for external entries as well, so the numeric part of a key
                // is unique within the map: the third entry gets 3 if built in and
                // EXTERNAL_KEY_BASE + 3 if external.
                key += EXTERNAL_KEY_BASE;
            }
            CodecMapEntry_t entry;
            entry.sonvekType = e.sonvekType;
            entry.rtpPayloadType = e.rtpPayloadType;
            entry.name = e.name;
            entry.builtIn = e.sonvekType != -1;
            // An external entry without a module can be looked up, but the factories return null
            // for it until a module of that name is bound.
            entry.lm = nullptr;
            _codecs[key] = entry;
            // A later entry replaces an earlier one. With the default map, 122 leads to
            // ctAmrNb12200, the last of the eight AMR entries.
            _codecPtMap[static_cast<uint16_t>(e.rtpPayloadType)] = key;
        }
    }
    // Comes last so that a module finds the new entry of its name and takes it over, instead of
    // adding a second one.
    for (LoadableModule* lm : _modules)
    {
        bindModule(lm);
    }
}

// Unlike updateMap this also forgets the modules, so they have to be registered again. The key
// counter is not reset.
void RtpPayloadManager::clearMap()
{
    _codecs.clear();
    _codecPtMap.clear();
    _modules.clear();
}

uint32_t RtpPayloadManager::keyOfName(const std::string& name) const
{
    for (const auto& kv : _codecs)
    {
        if (kv.first != 0 && equalsNoCase(kv.second.name, name))
        {
            return kv.first;
        }
    }
    return 0;
}

uint32_t RtpPayloadManager::keyOfPayloadType(uint16_t pt) const
{
    auto it = _codecPtMap.find(pt);
    return it != _codecPtMap.end() ? it->second : 0;
}

uint32_t RtpPayloadManager::keyOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code) const
{
    for (const auto& kv : _codecs)
    {
        if (kv.first != 0 && kv.second.sonvekType == static_cast<int>(code))
        {
            return kv.first;
        }
    }
    return 0;
}

// External entries share the type -1, so a code cannot tell them apart and the name decides. For
// other codes the name is only a fallback when no entry has that type.
uint32_t RtpPayloadManager::determineKey(ConfigurationObjects::TxAudio::TxCodec_t code, const std::string& name) const
{
    if (code == ConfigurationObjects::TxAudio::ctExternal)
    {
        return keyOfName(name);
    }
    uint32_t key = keyOfCoderCode(code);
    return key != 0 ? key : keyOfName(name);
}

uint16_t RtpPayloadManager::payloadTypeOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code) const
{
    const CodecMapEntry_t* e = entryOf(keyOfCoderCode(code));
    // 0 is also a real payload type, that of ctG711ulaw in the default map, so the result alone
    // does not show whether the code was found.
    return e != nullptr ? static_cast<uint16_t>(e->rtpPayloadType) : 0;
}

bool RtpPayloadManager::isSupportedPayloadType(uint16_t pt) const
{
    return keyOfPayloadType(pt) != 0;
}

bool RtpPayloadManager::isSupportedEncoder(ConfigurationObjects::TxAudio::TxCodec_t code) const
{
    uint32_t key = keyOfCoderCode(code);
    if (key == 0)
    {
        LOG_D(TAG, "isSupportedEncoder could not find a keyed entry for encoder %d", static_cast<int>(code));
        return false;
    }
    const CodecMapEntry_t* e = entryOf(key);
    if (e == nullptr)
    {
        LOG_D(TAG, "isSupportedEncoder could not find the map entry for key %u, encoder is %d", key, static_cast<int>(code));
        return false;
    }
    // Neither factory has a built-in branch for these names, so an entry in the map is not enough
    // to call the encoder supported.
    if (beginsNoCase(e->name, "ctMelpe"))
    {
        LOG_D(TAG, "isSupportedEncoder failed for MELPe encoder %d", static_cast<int>(code));
        return false;
    }
    return true;
}

// The pointer refers to the stored entry itself and must not be kept across a call that clears the
// map.
const RtpPayloadManager::CodecMapEntry_t* RtpPayloadManager::entryOf(uint32_t key) const
{
    if (key == 0)
    {
        return nullptr;
    }
    auto it = _codecs.find(key);
    return it != _codecs.end() ? &it->second : nullptr;
}

void RtpPayloadManager::applyEngineFormatTo(AudioEntity& codec) const
{
    // Without an engine, codecs are set up for 16000 Hz stereo.
    int rate = _pEngine != nullptr ? _pEngine->getInternalRate() : 16000;
    int channels = _pEngine != nullptr ? _pEngine->getInternalChannels() : 2;
    applyEngineFormat(codec, rate, channels);
}

// Returns a new decoder that the caller owns and still has to start. Null means an unknown key, a
// built-in name that no branch matches, or an external entry without a module.
IDecoder* RtpPayloadManager::getDecoderByKey(uint32_t key) const
{
    const CodecMapEntry_t* e = entryOf(key);
    if (e == nullptr)
    {
        return nullptr;
    }
    IDecoder* d = nullptr;
    if (e->builtIn)
    {
        // The name selects the class, not the numeric type. Families with several modes match by
        // prefix, and Codec2 reads its mode from the digits after the prefix: "ctC21200" from
        // index 4 gives 1200.
        const std::string& n = e->name;
        if (equalsNoCase(n, "ctPcm"))
            d = new PcmDecoder();
        else if (equalsNoCase(n, "ctG711ulaw"))
            d = new G711Decoder(G711Base::ulaw);
        else if (equalsNoCase(n, "ctG711alaw"))
            d = new G711Decoder(G711Base::alaw);
        else if (equalsNoCase(n, "ctGsm610"))
            d = new GsmDecoder();
        else if (beginsNoCase(n, "ctAmrNb"))
            d = new AmrNbDecoder();
        else if (beginsNoCase(n, "ctOpus"))
            d = new OpusCodecDecoder();
        else if (beginsNoCase(n, "ctSpxNb"))
            d = new SpeexNbDecoder();
        else if (beginsNoCase(n, "ctCvsd"))
            d = new CVSDDecoder();
        else if (equalsNoCase(n, "ctG729a"))
            d = new G729Decoder();
        else if (beginsNoCase(n, "ctC2"))
            d = new Codec2Decoder(numberAt(n, 4));
    }
    else if (e->lm != nullptr)
    {
        d = new ExternalDecoder(e->lm);
    }
    if (d != nullptr)
    {
        d->setPayloadType(static_cast<uint16_t>(e->rtpPayloadType));
        // Has to happen before start, where a decoder compares its own format with the engine's to
        // decide on a converter, and where Opus takes its rate from the engine.
        applyEngineFormatTo(*d);
    }
    return d;
}

IDecoder* RtpPayloadManager::getDecoderByPayloadType(uint16_t pt) const
{
    return getDecoderByKey(keyOfPayloadType(pt));
}

IDecoder* RtpPayloadManager::getDecoderByName(const std::string& name) const
{
    return getDecoderByKey(keyOfName(name));
}

// Follows the same selection and ownership rules as getDecoderByKey, but also reads the bit rate
// from the name, as in 8000 for "ctSpxNb8000" from index 7. allowDtx reaches only the AMR and
// Speex encoders and has no effect on the others.
IEncoder* RtpPayloadManager::getEncoderByKey(uint32_t key, bool allowDtx) const
{
    const CodecMapEntry_t* e = entryOf(key);
    if (e == nullptr)
    {
        return nullptr;
    }
    IEncoder* enc = nullptr;
    if (e->builtIn)
    {
        const std::string& n = e->name;
        if (equalsNoCase(n, "ctPcm"))
            enc = new PcmEncoder();
        else if (equalsNoCase(n, "ctG711ulaw"))
            enc = new G711Encoder(G711Base::ulaw);
        else if (equalsNoCase(n, "ctG711alaw"))
            enc = new G711Encoder(G711Base::alaw);
        else if (equalsNoCase(n, "ctGsm610"))
            enc = new GsmEncoder();
        else if (beginsNoCase(n, "ctAmrNb"))
        {
            // The whole name must match a table row. An unknown mode such as "ctAmrNb9999" leaves
            // enc null, although a decoder would be built for it.
            for (const AmrMode& m : AMR_MODES)
            {
                if (equalsNoCase(n, m.name))
                {
                    enc = new AmrNbEncoder(allowDtx, m.rate);
                    break;
                }
            }
        }
        else if (beginsNoCase(n, "ctOpus"))
            enc = new OpusCodecEncoder(numberAt(n, 6));
        else if (beginsNoCase(n, "ctSpxNb"))
            enc = new SpeexNbEncoder(allowDtx, false, numberAt(n, 7));
        else if (beginsNoCase(n, "ctCvsd"))
            enc = new CVSDEncoder();
        else if (equalsNoCase(n, "ctG729a"))
            enc = new G729Encoder();
        else if (beginsNoCase(n, "ctC2"))
            enc = new Codec2Encoder(numberAt(n, 4));
    }
    else if (e->lm != nullptr)
    {
        enc = new ExternalEncoder(e->lm);
    }
    if (enc != nullptr)
    {
        enc->setPayloadType(static_cast<uint16_t>(e->rtpPayloadType));
        applyEngineFormatTo(*enc);
    }
    return enc;
}

IEncoder* RtpPayloadManager::getEncoderByCoderCode(ConfigurationObjects::TxAudio::TxCodec_t code, bool allowDtx) const
{
    return getEncoderByKey(keyOfCoderCode(code), allowDtx);
}

IEncoder* RtpPayloadManager::getEncoderByName(const std::string& name, bool allowDtx) const
{
    return getEncoderByKey(keyOfName(name), allowDtx);
}

// The module pointer is stored in the list and in the entry without taking ownership, so
// unregister the module before it is destroyed. A module that fails the usability check or has no
// descriptor changes nothing.
bool RtpPayloadManager::registerExternalCodec(LoadableModule* lm)
{
    if (!ExternalCodec::isUsableCodecModule(lm))
    {
        return false;
    }
    if (!bindModule(lm))
    {
        return false;
    }
    bool known = false;
    for (LoadableModule* m : _modules)
    {
        // Registering a module again refreshes its entry but does not list it twice.
        known = known || m == lm;
    }
    if (!known)
    {
        _modules.push_back(lm);
    }
    return true;
}

void RtpPayloadManager::unregisterExternalCodec(LoadableModule* lm)
{
    for (auto it = _modules.begin(); it != _modules.end();)
    {
        // erase returns the following element, so the loop advances only when nothing was removed.
        it = (*it == lm) ? _modules.erase(it) : it + 1;
    }
    for (auto& kv : _codecs)
    {
        if (kv.second.lm == lm)
        {
            kv.second.lm = nullptr;
            // Entries are kept. One that came from a built-in type gets its built-in codec back,
            // while one with type -1 stays without a codec. Its key and payload type are still
            // found, and a module of the same name can claim it again later.
            kv.second.builtIn = kv.second.sonvekType != -1;
        }
    }
}

bool RtpPayloadManager::bindModule(LoadableModule* lm)
{
    const auto* d = static_cast<const ConfigurationObjects::ExternalCodecDescriptor*>(lm->getModuleDescriptor());
    if (d == nullptr)
    {
        return false;
    }
    const std::string& name = lm->getEm()->name;
    uint32_t key = keyOfName(name);
    CodecMapEntry_t entry;
    if (key != 0)
    {
        // An entry of the same name, compared without case, keeps its type and payload type; the
        // descriptor's payload type is then not used. This lets a module replace a built-in codec
        // without changing what is sent on the wire.
        entry = _codecs[key];
    }
    else
    {
        _codecMapKey++;
        // After the default map with its 40 entries, the first module with a new name gets
        // EXTERNAL_KEY_BASE + 41.
        key = EXTERNAL_KEY_BASE + _codecMapKey;
        entry.sonvekType = -1;
        entry.rtpPayloadType = d->rtpPayloadType;
        entry.name = name;
    }
    // Cleared even when the entry has a built-in type, because the factories test this flag first
    // and would otherwise pass over the module.
    entry.builtIn = false;
    entry.lm = lm;
    _codecs[key] = entry;
    // Points the payload type at this module even if another entry held it before. That entry can
    // still be found by name or code.
    _codecPtMap[static_cast<uint16_t>(entry.rtpPayloadType)] = key;
    return true;
}

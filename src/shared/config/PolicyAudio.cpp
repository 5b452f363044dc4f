/*
 * Holds the audio part of the engine policy: echo cancellation, voice detection, Android settings
 * and gain control, gathered by EnginePolicyAudio together with its own switches. Each type is
 * reset by clear(), which the constructor and from_json both call, and reading then goes key by
 * key with fallbacks equal to the cleared values. The outer type delegates in all three
 * directions: its clear(), from_json and to_json hand the nested parts to the matching functions
 * of their types. A new field therefore needs a line in clear(), from_json and to_json, with one
 * default used in the first two.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- Aec --------------------------------------------------------------------------------------

    Aec::Aec()
    {
        clear();
    }

    void Aec::clear()
    {
        enabled = false;
        mode = aecmDefault;
        // The 60 is repeated as the fallback in from_json; if the two drifted apart, a built
        // object and one read from an empty document would behave differently.
        speakerTailMs = 60;
        cng = true;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Aec)

    void from_json(const json& j, Aec& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        // from_json is a free function, so the enumerator needs its class name here, while clear()
        // can use it bare.
        getOptional("mode", c.mode, j, Aec::aecmDefault);
        getOptional("speakerTailMs", c.speakerTailMs, j, 60);
        getOptional("cng", c.cng, j, true);
    }

    void to_json(json& j, const Aec& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        // Enumerations pass through enumValue on the way out, whereas plain numbers and flags are
        // assigned directly.
        j["mode"] = enumValue(c.mode);
        j["speakerTailMs"] = c.speakerTailMs;
        j["cng"] = c.cng;
    }

    // ---- Vad --------------------------------------------------------------------------------------

    Vad::Vad()
    {
        clear();
    }

    void Vad::clear()
    {
        enabled = false;
        mode = vamDefault;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Vad)

    void from_json(const json& j, Vad& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("mode", c.mode, j, Vad::vamDefault);
    }

    void to_json(json& j, const Vad& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["mode"] = enumValue(c.mode);
    }

    // ---- AndroidAudio -----------------------------------------------------------------------------

    AndroidAudio::AndroidAudio()
    {
        clear();
    }

    void AndroidAudio::clear()
    {
        // These settings are kept as plain numbers rather than enumerations, so to_json writes
        // them without enumValue and from_json repeats the same literals as fallbacks.
        api = 0;
        sharingMode = 0;
        performanceMode = 12;
        usage = 2;
        contentType = 1;
        inputPreset = 7;
        // The named constant, not a literal, marks that no session has been chosen. from_json
        // falls back to it too, and to_json writes it like any other value, so an unset session
        // survives writing and reading.
        sessionId = INVALID_SESSION_ID;
        engineMode = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(AndroidAudio)

    void from_json(const json& j, AndroidAudio& c)
    {
        c.clear();
        getOptional("api", c.api, j, 0);
        getOptional("sharingMode", c.sharingMode, j, 0);
        getOptional("performanceMode", c.performanceMode, j, 12);
        getOptional("usage", c.usage, j, 2);
        getOptional("contentType", c.contentType, j, 1);
        getOptional("inputPreset", c.inputPreset, j, 7);
        getOptional("sessionId", c.sessionId, j, AndroidAudio::INVALID_SESSION_ID);
        getOptional("engineMode", c.engineMode, j, 0);
    }

    void to_json(json& j, const AndroidAudio& c)
    {
        j = json::object();
        j["api"] = c.api;
        j["sharingMode"] = c.sharingMode;
        j["performanceMode"] = c.performanceMode;
        j["usage"] = c.usage;
        j["contentType"] = c.contentType;
        j["inputPreset"] = c.inputPreset;
        j["sessionId"] = c.sessionId;
        j["engineMode"] = c.engineMode;
    }

    // ---- Agc --------------------------------------------------------------------------------------

    Agc::Agc()
    {
        clear();
    }

    void Agc::clear()
    {
        enabled = false;
        minLevel = 0;
        // With minLevel at 0 this gives a default span of 0 to 255. Each limit has its own
        // fallback, so a document with only "maxLevel": 200 yields 0 to 200.
        maxLevel = 255;
        compressionGainDb = 25;
        enableLimiter = false;
        targetLevelDb = 3;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Agc)

    void from_json(const json& j, Agc& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("minLevel", c.minLevel, j, 0);
        getOptional("maxLevel", c.maxLevel, j, 255);
        getOptional("compressionGainDb", c.compressionGainDb, j, 25);
        getOptional("enableLimiter", c.enableLimiter, j, false);
        getOptional("targetLevelDb", c.targetLevelDb, j, 3);
    }

    void to_json(json& j, const Agc& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["minLevel"] = c.minLevel;
        j["maxLevel"] = c.maxLevel;
        j["compressionGainDb"] = c.compressionGainDb;
        j["enableLimiter"] = c.enableLimiter;
        j["targetLevelDb"] = c.targetLevelDb;
    }

    // ---- EnginePolicyAudio ------------------------------------------------------------------------

    EnginePolicyAudio::EnginePolicyAudio()
    {
        clear();
    }

    void EnginePolicyAudio::clear()
    {
        // Audio and its hardware start enabled, while the processing stages, such as echo
        // cancellation, gain control and denoising, start disabled and must be asked for.
        enabled = true;
        hardwareEnabled = true;
        internalRate = 16000;
        internalChannels = 2;
        muteTxOnTx = false;
        // The nested parts have to be cleared one by one: their constructors ran only when the
        // object was built, so a reused object would otherwise keep their old settings.
        aec.clear();
        vad.clear();
        android.clear();
        inputAgc.clear();
        outputAgc.clear();
        denoiseInput = false;
        denoiseOutput = false;
        saveInputPcm = false;
        saveOutputPcm = false;
        registry.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyAudio)

    void from_json(const json& j, EnginePolicyAudio& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getOptional("hardwareEnabled", c.hardwareEnabled, j, true);
        getOptional("internalRate", c.internalRate, j, 16000);
        getOptional("internalChannels", c.internalChannels, j, 2);
        getOptional("muteTxOnTx", c.muteTxOnTx, j, false);
        // Nested parts take no fallback argument. Their defaults come from the c.clear() above and
        // from their own from_json, so {"aec": {"enabled": true}} still gets a speakerTailMs of 60
        // and cng on.
        getNested("aec", c.aec, j);
        getNested("vad", c.vad, j);
        getNested("android", c.android, j);
        // Input and output gain control share the type Agc but are read from separate keys, so
        // setting one leaves the other at its defaults.
        getNested("inputAgc", c.inputAgc, j);
        getNested("outputAgc", c.outputAgc, j);
        getOptional("denoiseInput", c.denoiseInput, j, false);
        getOptional("denoiseOutput", c.denoiseOutput, j, false);
        getOptional("saveInputPcm", c.saveInputPcm, j, false);
        getOptional("saveOutputPcm", c.saveOutputPcm, j, false);
        getNested("registry", c.registry, j);
    }

    void to_json(json& j, const EnginePolicyAudio& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["hardwareEnabled"] = c.hardwareEnabled;
        j["internalRate"] = c.internalRate;
        j["internalChannels"] = c.internalChannels;
        j["muteTxOnTx"] = c.muteTxOnTx;
        // Assigning a nested part calls its own to_json, which puts a complete object under the
        // key even when everything in it is at its default.
        j["aec"] = c.aec;
        j["vad"] = c.vad;
        j["android"] = c.android;
        j["inputAgc"] = c.inputAgc;
        j["outputAgc"] = c.outputAgc;
        j["denoiseInput"] = c.denoiseInput;
        j["denoiseOutput"] = c.denoiseOutput;
        j["saveInputPcm"] = c.saveInputPcm;
        j["saveOutputPcm"] = c.saveOutputPcm;
        j["registry"] = c.registry;
    }
}

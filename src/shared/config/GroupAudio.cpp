/*
 * Converts a group's audio settings to and from JSON: transmission, devices, gate, priorities and
 * payload type translation. In each type clear() sets the defaults, from_json clears the target
 * and gives missing keys their fallback, and to_json fills a new object. Defaults thus live in two
 * places and have to change together. Two types depart from this: TxAudio has another encoder
 * fallback when read than when constructed, and GroupPriorityTranslation throws RequiredKeyError
 * when either address is missing.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- TxAudio ----------------------------------------------------------------------------------

    TxAudio::TxAudio()
    {
        clear();
    }

    void TxAudio::clear()
    {
        enabled = true;
        // Marks an object that no text has filled. A new TxAudio and one read from {} differ in
        // this field alone: the first has ctUnknown, the second ctOpus8000.
        encoder = ctUnknown;
        encoderName.clear();
        framingMs = 60;
        blockCount = 0;
        fdx = false;
        noHdrExt = false;
        maxTxSecs = 0;
        extensionSendInterval = 10;
        initialHeaderBurst = 5;
        trailingHeaderBurst = 5;
        startTxNotifications = 5;
        // Lies outside the RTP range of 0 to 127, so it cannot be confused with a payload type
        // that was really given.
        customRtpPayloadType = -1;
        // Takes no part in the JSON: neither hook names it, and from_json resets it to 0 through
        // clear(). A copy made by way of text therefore loses the value, and code that needs it
        // must set it after reading.
        internalKey = 0;
        resetRtpOnTx = true;
        enableSmoothing = true;
        dtx = false;
        smoothedHangTimeMs = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(TxAudio)

    void from_json(const json& j, TxAudio& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        // A group that gives "txAudio" without a codec gets the engine's default one.
        getOptional("encoder", c.encoder, j, TxAudio::ctOpus8000);
        getOptional("encoderName", c.encoderName, j, EMPTY_STRING);
        getOptional("framingMs", c.framingMs, j, 60);
        getOptional("blockCount", c.blockCount, j, 0);
        getOptional("fdx", c.fdx, j, false);
        getOptional("noHdrExt", c.noHdrExt, j, false);
        getOptional("maxTxSecs", c.maxTxSecs, j, 0);
        getOptional("extensionSendInterval", c.extensionSendInterval, j, 10);
        getOptional("initialHeaderBurst", c.initialHeaderBurst, j, 5);
        getOptional("trailingHeaderBurst", c.trailingHeaderBurst, j, 5);
        getOptional("startTxNotifications", c.startTxNotifications, j, 5);
        getOptional("customRtpPayloadType", c.customRtpPayloadType, j, -1);
        getOptional("resetRtpOnTx", c.resetRtpOnTx, j, true);
        getOptional("enableSmoothing", c.enableSmoothing, j, true);
        getOptional("dtx", c.dtx, j, false);
        getOptional("smoothedHangTimeMs", c.smoothedHangTimeMs, j, 0);
    }

    void to_json(json& j, const TxAudio& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        // Written even when it is ctUnknown. The key is then present when the text is read back,
        // so the fallback for a missing codec does not come into play.
        j["encoder"] = enumValue(c.encoder);
        j["encoderName"] = c.encoderName;
        j["framingMs"] = c.framingMs;
        j["blockCount"] = c.blockCount;
        j["fdx"] = c.fdx;
        j["noHdrExt"] = c.noHdrExt;
        j["maxTxSecs"] = c.maxTxSecs;
        j["extensionSendInterval"] = c.extensionSendInterval;
        j["initialHeaderBurst"] = c.initialHeaderBurst;
        j["trailingHeaderBurst"] = c.trailingHeaderBurst;
        j["startTxNotifications"] = c.startTxNotifications;
        j["customRtpPayloadType"] = c.customRtpPayloadType;
        j["resetRtpOnTx"] = c.resetRtpOnTx;
        j["enableSmoothing"] = c.enableSmoothing;
        j["dtx"] = c.dtx;
        j["smoothedHangTimeMs"] = c.smoothedHangTimeMs;
    }

    // ---- Audio ------------------------------------------------------------------------------------

    Audio::Audio()
    {
        clear();
    }

    void Audio::clear()
    {
        enabled = true;
        inputId = 0;
        inputHardwareId.clear();
        inputGain = 0;
        outputId = 0;
        outputHardwareId.clear();
        outputGain = 0;
        // Both levels start at 100, and from_json repeats that number. With 0 in its place, a text
        // that says nothing about levels would read as level 0.
        outputLevelLeft = 100;
        outputLevelRight = 100;
        outputMuted = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Audio)

    void from_json(const json& j, Audio& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        // The numeric id and the hardware id are read independently of each other; neither is
        // derived from the other, and no choice between them is made here.
        getOptional("inputId", c.inputId, j, 0);
        getOptional("inputHardwareId", c.inputHardwareId, j, EMPTY_STRING);
        getOptional("inputGain", c.inputGain, j, 0);
        getOptional("outputId", c.outputId, j, 0);
        getOptional("outputHardwareId", c.outputHardwareId, j, EMPTY_STRING);
        getOptional("outputGain", c.outputGain, j, 0);
        getOptional("outputLevelLeft", c.outputLevelLeft, j, 100);
        getOptional("outputLevelRight", c.outputLevelRight, j, 100);
        getOptional("outputMuted", c.outputMuted, j, false);
    }

    void to_json(json& j, const Audio& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["inputId"] = c.inputId;
        j["inputHardwareId"] = c.inputHardwareId;
        j["inputGain"] = c.inputGain;
        j["outputId"] = c.outputId;
        j["outputHardwareId"] = c.outputHardwareId;
        j["outputGain"] = c.outputGain;        // read back too, so a copied group keeps its gain
        j["outputLevelLeft"] = c.outputLevelLeft;
        j["outputLevelRight"] = c.outputLevelRight;
        j["outputMuted"] = c.outputMuted;
    }

    // ---- AudioGate --------------------------------------------------------------------------------

    AudioGate::AudioGate()
    {
        clear();
    }

    void AudioGate::clear()
    {
        // The gate is off by default, yet the other values are ready for use: a text with just
        // "enabled": true gets a hangMs of 1500, a window of 25 to 125 and a coefficient of 1.75.
        enabled = false;
        useVad = false;
        hangMs = 1500;
        windowMin = 25;
        windowMax = 125;
        coefficient = 1.75;
    }

    SV_CONFIG_DEFINE_TEXT_IO(AudioGate)

    void from_json(const json& j, AudioGate& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("useVad", c.useVad, j, false);
        getOptional("hangMs", c.hangMs, j, 1500u);
        // Each bound is read on its own. A text that gives only "windowMin": 40 ends up with 40
        // and the default 125.
        getOptional("windowMin", c.windowMin, j, 25u);
        getOptional("windowMax", c.windowMax, j, 125u);
        getOptional("coefficient", c.coefficient, j, 1.75);
    }

    void to_json(json& j, const AudioGate& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["useVad"] = c.useVad;
        j["hangMs"] = c.hangMs;
        j["windowMin"] = c.windowMin;
        j["windowMax"] = c.windowMax;
        j["coefficient"] = c.coefficient;
    }

    // ---- GroupDefaultAudioPriority ----------------------------------------------------------------

    GroupDefaultAudioPriority::GroupDefaultAudioPriority()
    {
        clear();
    }

    void GroupDefaultAudioPriority::clear()
    {
        tx = 0;
        rx = 0;
    }

    // Sets the same zeros as clear(), so a documented sample shows the real defaults.
    void GroupDefaultAudioPriority::initForDocumenting()
    {
        tx = 0;
        rx = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupDefaultAudioPriority)

    void from_json(const json& j, GroupDefaultAudioPriority& c)
    {
        c.clear();
        getOptional("tx", c.tx, j, 0);
        getOptional("rx", c.rx, j, 0);
    }

    void to_json(json& j, const GroupDefaultAudioPriority& c)
    {
        j = json::object();
        j["tx"] = c.tx;
        j["rx"] = c.rx;
    }

    // ---- GroupPriorityTranslation -----------------------------------------------------------------

    GroupPriorityTranslation::GroupPriorityTranslation()
    {
        clear();
    }

    void GroupPriorityTranslation::clear()
    {
        rx.clear();
        tx.clear();
        priority = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupPriorityTranslation)

    namespace
    {
        // Both channel addresses are required and must be objects: a translation without them names
        // no channel at all.
        void getRequiredAddress(const char* key, NetworkAddress& member, const json& j)
        {
            // findKey gives a null pointer for a missing key, which keeps "absent" apart from
            // "present but not an object"; the reports below differ for the two.
            const json* v = findKey(j, key);
            if (!v || !v->is_object())
            {
                // An audit is optional. Without a current one the reports are skipped, but the
                // throw below happens all the same.
                if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
                {
                    // Three cases: a value of the wrong kind is reported at that value, a missing
                    // key at the object that should hold it, and when j is no object at all
                    // neither report is made.
                    if (v != nullptr)
                        ConfigJson::noteWrongType<NetworkAddress>(*v, std::string(), ConfigJson::REQUIRED_KEY_OUTCOME);
                    else if (j.is_object())
                        a->noteProblem(j, std::string("lacks the required key \"") + key + "\"", std::string(),
                                       ConfigJson::REQUIRED_KEY_OUTCOME);
                    // Has to come before the throw, which leaves the function; it is noted in all
                    // three cases.
                    a->noteAbandoned(j);
                }
                throw RequiredKeyError(key);
            }
            // Reached only with an object, so the address reader never sees another kind of value
            // from here.
            from_json(*v, member);
        }
    }

    void from_json(const json& j, GroupPriorityTranslation& c)
    {
        c.clear();
        // The order decides what is left after a failure. For {"rx":{},"priority":3} the rx
        // address is read, the missing tx throws, and priority stays at the 0 from clear() because
        // its line is never reached.
        getRequiredAddress("rx", c.rx, j);
        getRequiredAddress("tx", c.tx, j);
        getOptional("priority", c.priority, j, 0);
    }

    void to_json(json& j, const GroupPriorityTranslation& c)
    {
        j = json::object();
        // Both addresses are written even when they are cleared, because from_json refuses a
        // translation that lacks either key.
        j["rx"] = c.rx;
        j["tx"] = c.tx;
        j["priority"] = c.priority;
    }

    // ---- RtpPayloadTypeTranslation ----------------------------------------------------------------

    RtpPayloadTypeTranslation::RtpPayloadTypeTranslation()
    {
        clear();
    }

    void RtpPayloadTypeTranslation::clear()
    {
        // 0 is also a real RTP payload type, so after reading, a missing key and an explicit 0
        // look the same.
        external = 0;
        sonvek = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(RtpPayloadTypeTranslation)

    void from_json(const json& j, RtpPayloadTypeTranslation& c)
    {
        c.clear();
        getOptional("external", c.external, j, 0);
        getOptional("sonvek", c.sonvek, j, 0);
    }

    void to_json(json& j, const RtpPayloadTypeTranslation& c)
    {
        j = json::object();
        j["external"] = c.external;
        j["sonvek"] = c.sonvek;
    }
}

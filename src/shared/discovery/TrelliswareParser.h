#pragma once

#include "ConfigurationObjects.h"

#include <string>
#include <vector>

// Turns the two configuration texts of a Trellisware radio gateway (its radio configuration and its
// voice-gateway configuration) into one audio talkgroup asset per usable voice channel. Stateless;
// called on the discovery manager's queue.
class TrelliswareParser
{
public:
    static constexpr const char* TAG = "TrelliswareParser";
    static constexpr const char* SUPPORTED_VOICE_CODEC = "GSM-AMR 5.9";
    static constexpr const char* GROUP_SOURCE = "com.quilmar.sonvek.corvane.trellisware";

    typedef struct TrelliswareVgAddress_t
    {
        bool enable = false;
        std::string address;
        int port = 0;
    } TrelliswareVgAddress_t;

    typedef struct _TrelliswareChannel_t
    {
        std::string id;         // upper-case MD5 of nameForDigest(), set once the channel is valid
        std::string name;
        std::string comsecKey;  // enters the id only, never the group's encryption
        int vocoder = ConfigurationObjects::TxAudio::ctAmrNb5900;
        int framingMs = 20;
        TrelliswareVgAddress_t ingress;  // the gateway's receive side: our tx
        TrelliswareVgAddress_t egress;   // the gateway's send side: our rx
        bool valid = false;

        // Ports stay out of it: a gateway that moves a channel to another port keeps the channel's id.
        std::string nameForDigest() const;
    } _TrelliswareChannel_t;

    class TrelliswareConfiguration
    {
    public:
        std::vector<_TrelliswareChannel_t> _channels;
    };

    // Appends one asset per valid channel, in channel order. On failure the list is emptied and false
    // returned; a configuration with no valid channel is not a failure.
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                              const char* twwConfig, const char* vgConfig);

private:
    static bool internalParse(TrelliswareConfiguration& cfg, const char* twwConfig, const char* vgConfig);
};

#pragma once

// Group and bridge descriptors and the small types they share with the engine policy.

#include "ConfigurationObjectsBase.h"

namespace ConfigurationObjects
{
    /** Transmit priority of a socket; the socket layer turns it into a DSCP marking. */
    typedef enum : uint32_t
    {
        priBestEffort = 0,
        priSignaling = 1,
        priVideo = 2,
        priVoice = 3
    } TxPriority_t;

    /** An address (host name, IP address or, in a relay server entry, a URL) and a port. */
    class NetworkAddress : public ConfigurationObjectBase
    {
    public:
        std::string address;
        int32_t port = 0;

        NetworkAddress();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /**
     * Receive timing profile: jitter buffer and inbound stream timing, all times in milliseconds.
     * The engine policy holds the default one, a group descriptor its own.
     * Reading an object without "jitterMinMs" gives 20 (not the 100 of clear()), and without
     * "signalledInboundProcessorInactivityMs" four times the inboundProcessorInactivityMs just read.
     */
    class RtpProfile : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            jmStandard = 0,
            jmLowLatency = 1,
            jmReleaseOnTxEnd = 2
        } JitterMode_t;

        JitterMode_t mode = jmStandard;
        int32_t jitterMaxMs = 10000;
        int32_t jitterMinMs = 100;
        int32_t jitterMaxFactor = 8;
        int32_t latePacketSequenceRange = 5;
        int32_t latePacketTimestampRangeMs = 2000;
        int32_t jitterTrimPercentage = 10;
        int32_t jitterUnderrunReductionThresholdMs = 1500;
        int32_t jitterUnderrunReductionAger = 100;
        int32_t jitterForceTrimAtMs = 0;
        int32_t jitterMaxTrimMs = 250;
        int32_t jitterMaxExceededClipPerc = 10;
        int32_t jitterMaxExceededClipHangMs = 1500;
        int32_t inboundProcessorInactivityMs = 500;
        int32_t rtcpPresenceTimeoutMs = 45000;
        int32_t zombieLifetimeMs = 15000;
        int32_t signalledInboundProcessorInactivityMs = 2000;

        RtpProfile();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** One relay server entry of a group. */
    class Kestrix : public ConfigurationObjectBase
    {
    public:
        /** Relay link protocol. */
        typedef enum : int32_t
        {
            kxpInvalid = -1,
            kxpTlsTcp = 0,
            kxpTlsWs = 1
        } KxProtocol_t;

        NetworkAddress host;
        bool verifyPeer = false;
        bool allowSelfSignedCertificate = false;
        KxProtocol_t protocol = kxpTlsTcp;

        Kestrix() { clear(); }

        void clear()
        {
            host.clear();
            verifyPeer = false;
            allowSelfSignedCertificate = false;
            protocol = kxpTlsTcp;
        }
    };

    /** An ordered set of relay server entries with a connection strategy. */
    class KestrixCluster : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            csRoundRobin = 0,
            csFailback = 1
        } ConnectionStrategy_t;

        ConnectionStrategy_t connectionStrategy = csRoundRobin;

        KestrixCluster() { clear(); }

        void clear() { connectionStrategy = csRoundRobin; }
    };

    /** A group's transmit audio settings. */
    class TxAudio : public ConfigurationObjectBase
    {
    public:
        /** The engine's codec identifiers; the codec map uses the same numbers. */
        typedef enum : int32_t
        {
            ctExternal = -1,
            ctUnknown = 0,
            ctG711ulaw = 1,
            ctG711alaw = 2,
            ctGsm610 = 3,
            ctG729a = 4,
            ctPcm = 5,
            ctAmrNb4750 = 10,
            ctAmrNb5150 = 11,
            ctAmrNb5900 = 12,
            ctAmrNb6700 = 13,
            ctAmrNb7400 = 14,
            ctAmrNb7950 = 15,
            ctAmrNb10200 = 16,
            ctAmrNb12200 = 17,
            ctOpus6000 = 20,
            ctOpus8000 = 21,
            ctOpus10000 = 22,
            ctOpus12000 = 23,
            ctOpus14000 = 24,
            ctOpus16000 = 25,
            ctOpus18000 = 26,
            ctOpus20000 = 27,
            ctOpus22000 = 28,
            ctOpus24000 = 29,
            ctSpxNb2150 = 30,
            ctSpxNb3950 = 31,
            ctSpxNb5950 = 32,
            ctSpxNb8000 = 33,
            ctSpxNb11000 = 34,
            ctSpxNb15000 = 35,
            ctSpxNb18200 = 36,
            ctSpxNb24600 = 37,
            ctC2450 = 40,
            ctC2700 = 41,
            ctC21200 = 42,
            ctC21300 = 43,
            ctC21400 = 44,
            ctC21600 = 45,
            ctC22400 = 46,
            ctC23200 = 47,
            ctMelpe600 = 50,
            ctMelpe1200 = 51,
            ctMelpe2400 = 52,
            ctCvsd = 60
        } TxCodec_t;

        TxCodec_t encoder = ctUnknown;
        int32_t framingMs = 60;
        bool fdx = false;
        int32_t maxTxSecs = 0;

        TxAudio() { clear(); }

        void clear()
        {
            encoder = ctUnknown;
            framingMs = 60;
            fdx = false;
            maxTxSecs = 0;
        }
    };
}

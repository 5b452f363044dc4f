/*
 * Declares the value classes that carry results, reports, requests and device facts across the
 * engine's boundary, mostly as JSON text. A producer fills the public members and calls
 * serialize(), or serializeWrapped() where the type name must travel with the content; a consumer
 * calls deserialize(), checks its result and then reads the members. Those calls are not virtual,
 * so the concrete type has to be known before text is read or written. Larger records hold smaller
 * ones by value, as GroupStats does its counters and PresenceDescriptor its location, so parts are
 * declared before their users and a copied record shares no parts with its source.
 */
#pragma once

// Event payloads, reports and device descriptors that the engine hands to the application or takes
// from it.

#include "ConfigurationObjectsGroup.h"
#include "ConfigurationObjectsPolicy.h"

namespace ConfigurationObjects
{
    /** One IP network interface as the host reports it. */
    class NetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        std::string name;
        std::string friendlyName;
        std::string description;
        // The numbers of address families are the host's own: IPv4 is 2 on the common platforms,
        // but IPv6 is 10 on Linux and 30 on macOS. Compare with the AF_ constants of the host that
        // reported the interface, not with literals.
        int32_t family = -1;            // socket address family of `address`; -1: none given
        std::string address;
        bool available = false;
        bool isLoopback = false;
        bool supportsMulticast = false;
        std::string hardwareAddress;

        NetworkInterfaceDevice();
        // The initializers above act only at construction, while clear() must also reset an object
        // that has been used. A member added here therefore needs its default in both places, or a
        // reused object keeps the old value.
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Fills sample values; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** The document {"list": [...]} of network interfaces. */
    class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        // Elements are held by value, so adding or removing entries can move them; do not keep
        // pointers or references to an entry across a change of the list.
        std::vector<NetworkInterfaceDevice> list;

        ListOfNetworkInterfaceDevice();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- discovery payloads -----------------------------------------------------------------------

    /** A network service found by the host's platform discovery or learned from an SSDP announcement. */
    class PlatformDiscoveredService : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::string type;
        std::string name;
        NetworkAddress address;
        std::string uri;
        // An unsigned count that starts at 0, so a service whose document lacks the key cannot be
        // told from one that states version 0.
        uint32_t configurationVersion = 0;

        PlatformDiscoveredService();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** A group learned from another node's group advert; only ever written. */
    class SonvekDiscoveredGroup : public ConfigurationObjectBase
    {
    public:
        std::string id;
        int32_t type = 0;
        NetworkAddress rx;
        NetworkAddress tx;

        // There is no deserialize() to pair with serialize(): code that needs such a group back
        // from text has to read the JSON itself.
        SonvekDiscoveredGroup();
        void clear();
        std::string serialize(int indent = -1) const;
    };

    /** A talkgroup learned from a gateway's configuration; an in-memory record without JSON form. */
    class TalkgroupAsset : public ConfigurationObjectBase
    {
    public:
        std::string nodeId;
        // The whole group configuration is copied in, so the record stays valid after the
        // configuration it was learned from is gone, and later changes there do not reach it.
        Group group;

        TalkgroupAsset();
        void clear();
    };

    // ---- outcome details of operations (sent wrapped: {"groupTxDetail":{...}}) -------------------

    class GroupCreationDetail : public ConfigurationObjectBase
    {
    public:
        // The base type is signed because failures are negative; csOk is 1 and 0 means that no
        // outcome was set, so test for csOk rather than for zero or non-zero. The codes have a
        // hole at -10, which matters to a table indexed by the negated code.
        typedef enum : int32_t
        {
            csUndefined = 0,
            csOk = 1,
            csNoJson = -1,
            csConflictingKxListAndCluster = -2,
            csAlreadyExists = -3,
            csInvalidConfiguration = -4,
            csInvalidJson = -5,
            csCryptoFailure = -6,
            csAudioInputFailure = -7,
            csAudioOutputFailure = -8,
            csUnsupportedAudioEncoder = -9,
            csInvalidTransport = -11,
            csAudioInputDeviceNotFound = -12,
            csAudioOutputDeviceNotFound = -13
        } CreationStatus_t;

        std::string id;
        CreationStatus_t status = csUndefined;

        GroupCreationDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        // Static, so generic code can ask for the name from the type alone, without building an
        // object.
        static const char* className() { return "GroupCreationDetail"; }
    };

    class GroupReconfigurationDetail : public ConfigurationObjectBase
    {
    public:
        // These numbers are separate from those of GroupCreationDetail, although the names look
        // alike: an invalid configuration is -2 here and -4 there. Translate by enumerator, never
        // by casting one status to the other.
        typedef enum : int32_t
        {
            rsUndefined = 0,
            rsOk = 1,
            rsNoJson = -1,
            rsInvalidConfiguration = -2,
            rsInvalidJson = -3,
            rsAudioInputFailure = -4,
            rsAudioOutputFailure = -5,
            rsDoesNotExist = -6,
            rsAudioInputInUse = -7,
            rsAudioDisabledForGroup = -8,
            rsGroupIsNotAudio = -9
        } ReconfigurationStatus_t;

        std::string id;
        ReconfigurationStatus_t status = rsUndefined;

        GroupReconfigurationDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "GroupReconfigurationDetail"; }
    };

    class GroupTxDetail : public ConfigurationObjectBase
    {
    public:
        // A status means something only together with its detail type: -6 is txsPriorityTooLow
        // here, csCryptoFailure for a group creation, rsDoesNotExist for a reconfiguration and
        // csInsufficientGroups for a bridge creation. Two positive values exist, so a test for
        // greater than 0 covers the end of a transmission as well as its start.
        typedef enum : int32_t
        {
            txsUndefined = 0,
            txsTxStarted = 1,
            txsTxEnded = 2,
            txsNotAnAudioGroup = -1,
            txsNotJoined = -2,
            txsNotConnected = -3,
            txsAlreadyTransmitting = -4,
            txsInvalidParams = -5,
            txsPriorityTooLow = -6,
            txsRxActiveOnNonFdx = -7,
            txsCannotSubscribeToInput = -8,
            txsInvalidId = -9,
            txsTxEndedWithFailure = -10,
            txsBridgedButNotMultistream = -11,
            txsAutoEndedDueToNonMultistreamBridge = -12,
            txsReBeginWithoutPriorBegin = -13
        } TxStatus_t;

        std::string id;
        TxStatus_t status = txsUndefined;
        int32_t localPriority = 0;
        // Set the status before rendering, since it decides whether this value is written. With
        // txsNotJoined and a remote priority of 5 the 5 is left out, and whoever reads the text
        // back finds 0. Documenting mode writes it regardless.
        int32_t remotePriority = 0;             // written only with txsPriorityTooLow
        // Milliseconds. A 0 that was read back can mean that no hang time is left or that the
        // status was another one and the key was absent, so look at the status first.
        int32_t nonFdxMsHangRemaining = 0;      // written only with txsRxActiveOnNonFdx
        uint32_t txId = 0;

        GroupTxDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "GroupTxDetail"; }
    };

    class BridgeCreationDetail : public ConfigurationObjectBase
    {
    public:
        // Shares the names csUndefined, csOk and others with GroupCreationDetail, which works
        // because each enum lives in its own class scope. The values agree only in part:
        // csAlreadyExists is -3 in both, but -7 is csTooManyGroups here and csAudioInputFailure
        // there. No enumerator has the value -2.
        typedef enum : int32_t
        {
            csUndefined = 0,
            csOk = 1,
            csNoJson = -1,
            csAlreadyExists = -3,
            csInvalidConfiguration = -4,
            csInvalidJson = -5,
            csInsufficientGroups = -6,
            csTooManyGroups = -7,
            csDuplicateGroup = -8,
            csLocalLoopDetected = -9
        } CreationStatus_t;

        std::string id;
        CreationStatus_t status = csUndefined;

        BridgeCreationDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "BridgeCreationDetail"; }
    };

    class GroupConnectionDetail : public ConfigurationObjectBase
    {
    public:
        // Unsigned, unlike the status enums, as there are no failure codes here. The type tells
        // which other members apply: peer and reason belong to relay links, so an empty string
        // there is normal for other connections.
        typedef enum : uint32_t
        {
            ctUndefined = 0,
            ctDirectDatagram = 1,
            ctKestrix = 2
        } ConnectionType_t;

        std::string id;
        ConnectionType_t connectionType = ctUndefined;
        std::string peer;                       // relay links: host:port of the relay server
        bool asFailover = false;
        std::string reason;                     // relay links: why the link went down

        GroupConnectionDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "GroupConnectionDetail"; }
    };

    // ---- group reports ----------------------------------------------------------------------------

    class GroupHealthReport : public ConfigurationObjectBase
    {
    public:
        std::string id;
        // Starts at 0 like the counters below, so 0 stands for no recorded error as long as
        // nothing has set it.
        uint64_t lastErrorTs = 0;
        // The counters are 64 bits wide and go into JSON as numbers. A reader that keeps JSON
        // numbers as doubles is exact only up to 9007199254740992 and rounds some values beyond
        // that.
        uint64_t decryptionErrors = 0;
        uint64_t encryptionErrors = 0;
        uint64_t unsupportDecoderErrors = 0;
        uint64_t decoderFailures = 0;
        uint64_t decoderStartFailures = 0;
        uint64_t inboundRtpPacketAllocationFailures = 0;
        uint64_t inboundRtpPacketLoadFailures = 0;
        uint64_t latePacketsDiscarded = 0;
        uint64_t jitterBufferInsertionFailures = 0;
        uint64_t presenceDeserializationFailures = 0;
        uint64_t notRtpErrors = 0;
        uint64_t generalErrors = 0;
        uint64_t inboundRtpProcessorAllocationFailures = 0;

        GroupHealthReport();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "GroupHealthReport"; }
    };

    // Used on its own and as a part of GroupStats, which holds one for each direction and
    // therefore needs the complete class declared first.
    class TrafficCounter : public ConfigurationObjectBase
    {
    public:
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t errors = 0;

        TrafficCounter();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "TrafficCounter"; }
    };

    class GroupStats : public ConfigurationObjectBase
    {
    public:
        std::string id;
        // Receive and transmit have separate counters with the same member names, so the direction
        // is known only from the member that holds them; a TrafficCounter copied out no longer
        // says which one it was.
        TrafficCounter rxTraffic;
        TrafficCounter txTraffic;

        GroupStats();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        std::string serializeWrapped(int indent = -1) const;
        static const char* className() { return "GroupStats"; }
    };

    /** One talker heard on a group. */
    class TalkerInformation : public ConfigurationObjectBase
    {
    public:
        // The default matNone makes an alias count as not manufactured unless the producer says
        // otherwise. Code that makes up an alias must set this too, or readers take the alias as
        // the talker's own.
        typedef enum : uint32_t
        {
            matNone = 0,
            matAnonymous = 1,
            matSsrcGenerated = 2
        } ManufacturedAliasType_t;

        std::string alias;
        std::string nodeId;
        uint16_t rxFlags = 0;
        int32_t txPriority = 0;
        uint32_t txId = 0;
        int32_t duplicateCount = 0;
        uint16_t aliasSpecializer = 0;
        bool rxMuted = false;
        uint32_t ssrc = 0;
        ManufacturedAliasType_t manufacturedAliasType = matNone;

        TalkerInformation();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** The talkers of a group, written as the plain object {"list": [...]}. */
    class GroupTalkers : public ConfigurationObjectBase
    {
    public:
        std::vector<TalkerInformation> list;

        GroupTalkers();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- blobs and raw RTP ------------------------------------------------------------------------

    /** RTP header fields of a raw payload; a payload type of -1 means no header, written as null. */
    class RtpHeader : public ConfigurationObjectBase
    {
    public:
        // Signed so that -1 fits beside the RTP payload types, which run from 0 to 127. Zero is a
        // valid payload type and cannot serve as the mark for a missing header; test for pt below
        // 0.
        int32_t pt = -1;
        bool marker = false;
        // RTP sequence numbers wrap from 65535 to 0, so a smaller number can be the later packet.
        // The 32-bit timestamp below wraps in the same way; compare by differences modulo the
        // width rather than by plain less-than.
        uint16_t seq = 0;
        uint32_t ssrc = 0;
        uint32_t ts = 0;

        RtpHeader();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    class BlobInfo : public ConfigurationObjectBase
    {
    public:
        // The values are not contiguous: after 5 comes 42. A range check or an array sized by the
        // number of enumerators would miss bptSonvekInternal.
        typedef enum : uint32_t
        {
            bptUndefined = 0,
            bptAppTextUtf8 = 1,
            bptJsonTextUtf8 = 2,
            bptAppBinary = 3,
            bptSonvekBinaryHumanBiometrics = 4,
            bptAppMimeMessage = 5,
            bptSonvekInternal = 42
        } PayloadType_t;

        // Only the length is carried; no member here holds the payload itself, so the bytes have
        // to travel beside this description and their real length must agree with it.
        uint32_t size = 0;                      // payload bytes
        std::string source;
        std::string target;                     // empty: every node
        PayloadType_t payloadType = bptUndefined;
        // Present even for a blob without RTP. Its default pt of -1 is what marks the header as
        // absent, so leave it at that value instead of filling in zeros.
        RtpHeader rtpHeader;
        std::string txnId;
        // Signed: 0 and negative values both mean no transaction, so test for greater than 0, not
        // for non-zero.
        int32_t txnTimeoutSecs = 0;             // above 0 the blob is part of a transaction

        BlobInfo();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    // ---- recording and timeline requests ----------------------------------------------------------

    class FileRecordingRequest : public ConfigurationObjectBase
    {
    public:
        // The required keys make deserialize() return false when they fail. Unlike a false for
        // text that is not JSON, this one does not promise an untouched object, so discard the
        // object after a failure.
        std::string id;                         // required
        std::string fileName;                   // required
        // The default is one minute, since 60000 ms are 60 s. A limit computed from seconds must
        // stay within 32 bits: 4294967 s is the largest whole number of seconds that fits.
        uint32_t maxMs = 60000;

        FileRecordingRequest();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    /** Values of the type and direction of timeline events. */
    class TimelineEvent
    {
    public:
        // Only a scope for the two enums: the class has no data and does not derive from
        // ConfigurationObjectBase, so it cannot be read or rendered.
        typedef enum : uint32_t
        {
            etUndefined = 0,
            etAudio = 1,
            etLocation = 2,
            etUser = 3
        } EventType_t;

        // dBoth is 3, the bitwise or of dInbound (1) and dOutbound (2), but the set is not a pure
        // bit mask: dUndefined is 4 and dNone is 0. Zero therefore does not mean undefined here,
        // as it does in EventType_t.
        typedef enum : uint32_t
        {
            dNone = 0,
            dInbound = 1,
            dOutbound = 2,
            dBoth = 3,
            dUndefined = 4
        } Direction_t;
    };

    /**
     * The filter of a timeline query. A new object lists newest first, while a document without
     * "mostRecentFirst" asks for the oldest first. The texts are only carried here: the store that
     * runs a query binds them as parameters.
     */
    class TimelineQueryParameters : public ConfigurationObjectBase
    {
    public:
        // Code that turns this into a limit has to handle 0 and negative values first; taken
        // literally, a limit of 0 would give no rows instead of all of them.
        int32_t maxCount = 50;                  // 0 or less: no limit
        bool mostRecentFirst = true;
        uint64_t startedOnOrAfter = 0;
        uint64_t endedOnOrBefore = 0;
        // A plain signed number, while TimelineEvent::Direction_t is unsigned, so cast when
        // comparing the two. The default 0 equals dNone, not dUndefined.
        int32_t onlyDirection = 0;
        int32_t onlyType = 0;
        bool onlyCommitted = true;
        std::string onlyAlias;
        std::string onlyNodeId;
        int32_t onlyTxId = 0;
        // Carried unchecked like the other texts; parsing this object says nothing about whether
        // the statement is valid or will run.
        std::string sql;

        TimelineQueryParameters();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- presence ---------------------------------------------------------------------------------

    class PresenceDescriptorGroupItem : public ConfigurationObjectBase
    {
    public:
        std::string groupId;
        std::string alias;
        // A set of bits, so test single bits with a mask; comparing the whole value fails as soon
        // as a second bit is set. There is room for 16 bits.
        uint16_t status = 0;                    // joined/connected/muted bits of the group

        PresenceDescriptorGroupItem();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    class Location : public ConfigurationObjectBase
    {
    public:
        // Marks a reading that is not known. It lies outside the ranges of latitude (-90 to 90)
        // and longitude (-180 to 180), whereas 0 is a real coordinate. Compare with this constant
        // in double: -999.999 has no exact binary form, so a value that went through a float no
        // longer equals it.
        static constexpr double INVALID_LOCATION_VALUE = -999.999;

        uint32_t ts = 0;
        double latitude = INVALID_LOCATION_VALUE;
        double longitude = INVALID_LOCATION_VALUE;
        double altitude = INVALID_LOCATION_VALUE;
        // Each reading has its own mark, so a position can be known while altitude, direction or
        // speed is not. Check every member before using it, or -999.999 enters the calculation.
        double direction = INVALID_LOCATION_VALUE;
        double speed = INVALID_LOCATION_VALUE;

        Location();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    class Connectivity : public ConfigurationObjectBase
    {
    public:
        // Check this before the two values below: with type 0 their zeros are mere defaults and
        // not a measured strength or rating.
        int32_t type = 0;                       // 0: no connectivity information
        int32_t strength = 0;
        int32_t rating = 0;

        Connectivity();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    class Power : public ConfigurationObjectBase
    {
    public:
        // All three members start at 0, so a level of 0 in a fresh object is the default and not a
        // reading of an empty battery.
        int32_t source = 0;
        int32_t state = 0;
        int32_t level = 0;

        Power();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    /** The presence record of one node. */
    class PresenceDescriptor : public ConfigurationObjectBase
    {
    public:
        // Text that came from another node must be read with fromNetwork set to true. The
        // parameter defaults to false, so leaving it out treats the text as a local document.
        bool self = false;                      // the local node's own record; never from the network
        uint32_t ts = 0;
        uint32_t nextUpdate = 0;
        Identity identity;
        std::string comment;
        uint32_t disposition = 0;
        // One entry for each group the node reports, each with its own alias and status, so a node
        // may appear under different aliases in different groups.
        std::vector<PresenceDescriptorGroupItem> groupAliases;
        Location location;
        std::string custom;
        bool announceOnReceive = false;
        Connectivity connectivity;
        Power power;

        PresenceDescriptor();
        void clear();

        /**
         * Reads a whole document. A record received from the network passes fromNetwork true, so
         * that no sender can make its record pass for the local node's own.
         */
        bool deserialize(const char* text, bool fromNetwork = false);
        std::string serialize(int indent = -1) const;
        void initForDocumenting() override;
    };

    // ---- audio and network devices ----------------------------------------------------------------

    class AudioDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        // dirBoth is 3, the bitwise or of dirInput (1) and dirOutput (2), so masking with dirInput
        // finds every device that can capture. Testing for equality with dirInput would miss those
        // that do both.
        typedef enum : uint32_t
        {
            dirUnknown = 0,
            dirInput = 1,
            dirOutput = 2,
            dirBoth = 3
        } Direction_t;

        int32_t deviceId = 0;
        int32_t samplingRate = 0;
        int32_t channels = 0;
        Direction_t direction = dirUnknown;
        int32_t boostPercentage = 0;
        bool isAdad = false;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string hardwareId;
        std::string serialNumber;
        bool isDefault = false;
        std::string type;
        std::string extra;
        // False by default, so code that describes a device must set it explicitly for a device
        // that is there.
        bool isPresent = false;

        AudioDeviceDescriptor();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
        // Overrides a base method that is not const, so it cannot be called through a const
        // reference; serialize() can.
        std::string toString() override;
    };

    class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        std::vector<AudioDeviceDescriptor> list;

        ListOfAudioDeviceDescriptor();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** An application network device; only read, rendered only by toString(). */
    class NetworkDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        int32_t deviceId = 0;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string hardwareId;
        std::string serialNumber;
        std::string type;
        std::string extra;

        NetworkDeviceDescriptor();
        void clear();
        bool deserialize(const char* text);
        // Gives text for people or logs; there is no serialize() here, so do not count on
        // deserialize() accepting this output.
        std::string toString() override;
    };
}

#pragma once

// Discovery configuration, TLS settings, string restriction lists, security certificates, certificate
// descriptors and the certificate store documents.

#include "ConfigurationObjectsGroup.h"

namespace ConfigurationObjects
{
    // ---- secrets in rendered documents -------------------------------------------------------------

    /**
     * Returns the JSON text with the value of every secret member replaced by "***", for documents
     * that are about to be logged or shown. A member is secret when its name (any letter case) is
     * "key", holds "password", "passwd", "pwd", "passphrase", "secret" or "privatekey", or ends in
     * "_key"; a text value anywhere that holds a PEM private key block is replaced too. Empty texts,
     * booleans and nulls stay as they are (they disclose nothing). A text that is not one JSON
     * document is not shown at all: the result is then "***". indent as for serialize().
     */
    std::string redactSecrets(const std::string& jsonText, int indent = -1);

    /** The rendering of a configuration object with its secrets redacted (see redactSecrets). */
    template <class T>
    std::string serializeRedacted(const T& obj, int indent = -1)
    {
        return redactSecrets(obj.serialize(indent), indent);
    }

    // ---- certificate descriptors -------------------------------------------------------------------

    /** One element of a certificate's subject or issuer name (writer only). */
    class CertificateSubjectElement : public ConfigurationObjectBase
    {
    public:
        std::string name;       // short name as the one-line form writes it: C, ST, O, CN, ...
        std::string value;

        CertificateSubjectElement();
        CertificateSubjectElement(const CertificateSubjectElement& other);
        CertificateSubjectElement& operator=(const CertificateSubjectElement& other) = default;
        void clear();
    };

    /** Description of one X.509 certificate (writer only). */
    class CertificateDescriptor : public ConfigurationObjectBase
    {
    public:
        std::string subject;
        std::string issuer;
        bool selfSigned = false;
        int32_t version = 0;
        std::string notBefore;
        std::string notAfter;
        std::string serial;         // upper-case hex byte pairs joined by ":"
        std::string fingerprint;    // SHA-1 of the DER form, same notation
        std::vector<CertificateSubjectElement> subjectElements;
        std::vector<CertificateSubjectElement> issuerElements;
        std::string certificatePem;
        std::string publicKeyPem;

        CertificateDescriptor();
        void clear();
        std::string serialize(int indent = -1) const;
    };

    // ---- security material -------------------------------------------------------------------------

    /**
     * A certificate and its private key: PEM texts or references ("@certstore://id", "@file://path",
     * "@path"). The key may be inline: log only redacted renderings (serializeRedacted).
     */
    class SecurityCertificate : public ConfigurationObjectBase
    {
    public:
        std::string certificate;
        std::string key;

        SecurityCertificate();
        void clear();
        bool deserialize(const char* text);
    };

    /** The FIPS request (reader only). */
    class FipsCryptoSettings : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string path;       // directory of the FIPS provider module
        bool debug = false;
        std::string curves;     // empty selects the built-in FIPS group list
        std::string ciphers;    // empty selects the built-in FIPS TLS 1.3 suites

        FipsCryptoSettings();
        void clear();
        bool deserialize(const char* text);

        /** Resets every member to its default; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** A signature over a block of data and the certificate that made it. */
    class SecureSignature : public ConfigurationObjectBase
    {
    public:
        std::string certificate;    // PEM, references resolved
        std::string signature;      // upper-case hex

        SecureSignature();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Description of a signed WAVE file (writer only). */
    class RiffDescriptor : public ConfigurationObjectBase
    {
    public:
        std::string file;
        bool verified = false;
        int32_t channels = 0;
        int32_t sampleCount = 0;
        std::string meta;           // the file's JSON metadata as text
        std::string certPem;
        CertificateDescriptor certDescriptor;
        std::string signature;

        RiffDescriptor();
        void clear();
        std::string serialize(int indent = -1) const;
    };

    // ---- TLS settings ------------------------------------------------------------------------------

    typedef enum : uint32_t
    {
        rtUndefined = 0,
        rtWhitelist = 1,
        rtBlacklist = 2
    } RestrictionType_t;

    typedef enum : uint32_t
    {
        retGroupId = 0,
        retGroupIdPattern = 1,
        retGenericAccessTagPattern = 2,
        retCertificateSerialNumberPattern = 3,
        retCertificateFingerprintPattern = 4,
        retCertificateSubjectPattern = 5,
        retCertificateIssuerPattern = 6
    } RestrictionElementType_t;

    /** An allow or deny list of strings of one kind. */
    class StringRestrictionList : public ConfigurationObjectBase
    {
    public:
        RestrictionType_t type = rtUndefined;
        RestrictionElementType_t elementsType = retGroupId;
        std::vector<std::string> elements;

        StringRestrictionList();

        /** Empties elements only: type and elementsType keep their values. */
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** How a TLS end judges the certificate of its far end. */
    class Tls : public ConfigurationObjectBase
    {
    public:
        bool verifyPeers = true;
        bool allowSelfSignedCertificates = false;
        std::vector<std::string> caCertificates;    // PEM; one entry may hold several certificates
        StringRestrictionList subjectRestrictions;
        StringRestrictionList issuerRestrictions;
        std::vector<std::string> crlSerials;

        Tls();

        /** The restriction lists lose their elements but keep their type and elementsType. */
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- discovery ---------------------------------------------------------------------------------

    /** Advertising of the groups this node joins over one discovery mechanism. */
    class Advertising : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        int32_t intervalMs = 20000;
        bool alwaysAdvertise = false;

        Advertising();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    class DiscoveryCorvane : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string interfaceName;
        SecurityCertificate security;
        Tls tls;

        DiscoveryCorvane();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** SSDP; reading fills an empty address with 255.255.255.255 and a port below 1 with 1900. */
    class DiscoverySsdp : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string interfaceName;
        NetworkAddress address;
        std::vector<std::string> searchTerms;
        int32_t ageTimeoutMs = 30000;
        Advertising advertising;

        DiscoverySsdp();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** SAP/SDP; reading fills an empty address with 224.2.127.254 and a port below 1 with 9875. */
    class DiscoverySap : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs = 30000;
        Advertising advertising;
        /** Salt of the digest that every advert carries and every reader checks: the same text in every
            node of a deployment. The default is the system's built-in salt. */
        std::string digestSalt = DEFAULT_DIGEST_SALT;

        static constexpr const char* DEFAULT_DIGEST_SALT = "{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}";

        DiscoverySap();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    class DiscoveryCistech : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs = 30000;

        DiscoveryCistech();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    class DiscoveryTrellisware : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        SecurityCertificate security;
        /** How the gateways' configuration servers are judged; the same defaults as corvane.tls. */
        Tls tls;

        DiscoveryTrellisware();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** How much of what other hosts announce discovery keeps and does at once. Whatever lies beyond
        a bound is dropped, counted and warned about at most once per warningIntervalMs, naming the
        bound and the sender; what a bound refused is taken at its next announcement once there is
        room. A bound below 1 takes its default; the defaults lie far beyond what a real site
        announces (a gateway of a thousand talkgroups, a dispatch server of several gateways behind
        one address, several of them on one site), and each sender has a share of a table so that no
        one sender can fill it. */
    class DiscoveryLimits : public ConfigurationObjectBase
    {
    public:
        /** Groups learned from other nodes' group adverts, in all. */
        int32_t maxGroups = 16384;
        /** Groups learned from the adverts of one sender address. */
        int32_t maxGroupsPerSender = 4096;
        /** Talkgroup assets, in all. Each becomes a group of the engine; one that no host has joined
            holds some ten kilobytes. */
        int32_t maxAssets = 4096;
        /** CISTECH channels of one sender address: each of its announcements names one channel, and
            a radio gateway has a handful. */
        int32_t maxAssetsPerSender = 512;
        /** Talkgroups of the gateway configurations fetched from one address, however many gateways
            it serves (a dispatch server, or gateways in containers behind one address). */
        int32_t maxGatewayAssetsPerAddress = 2048;
        /** Devices learned from SSDP announcements; also the gateways the host reported that wait for
            their fetch. */
        int32_t maxServices = 256;
        /** Gateway configuration fetches running at once; the others wait their turn. */
        int32_t maxConcurrentFetches = 4;
        /** A device is fetched again (a newer configuration version) no sooner than this after its
            previous fetch began; one device is never fetched twice at once. Short enough that a
            device announcing a new version soon after its last one is fetched well before its
            announcement's max-age runs out. */
        int32_t fetchRetryIntervalMs = 1000;
        /** Received datagrams waiting to be read. */
        int32_t maxQueuedPackets = 1024;
        /** Each kind of refusal is logged at most once per interval, with the number refused since;
            0 logs every refusal. */
        int32_t warningIntervalMs = 60000;

        DiscoveryLimits();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Which discovery mechanisms run, and how. */
    class DiscoveryConfiguration : public ConfigurationObjectBase
    {
    public:
        DiscoveryCorvane corvane;
        DiscoverySsdp ssdp;
        DiscoverySap sap;
        DiscoveryCistech cistech;
        DiscoveryTrellisware trellisware;
        DiscoveryLimits limits;

        DiscoveryConfiguration();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- certificate store documents ---------------------------------------------------------------

    /** One key/value pair of a certificate store. */
    class KvPair : public ConfigurationObjectBase
    {
    public:
        std::string key;
        std::string value;

        KvPair();
        KvPair(const KvPair&) = default;
        KvPair(KvPair&&) = default;
        KvPair& operator=(const KvPair&) = default;
        KvPair& operator=(KvPair&&) = default;
        void clear();
    };

    /** One stored certificate; "id" and "certificatePem" are required when reading. */
    class CertStoreCertificate : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::string certificatePem;
        std::string privateKeyPem;      // empty: no private key stored
        void* internalData = nullptr;   // borrowed: the store file owns what it points at; copies share it
        std::string tags;               // free-form; searched by substring

        CertStoreCertificate();
        CertStoreCertificate(const CertStoreCertificate&) = default;
        CertStoreCertificate(CertStoreCertificate&&) = default;
        CertStoreCertificate& operator=(const CertStoreCertificate&) = default;
        CertStoreCertificate& operator=(CertStoreCertificate&&) = default;
        void clear();
    };

    /**
     * The content of a certificate store file. Reading: one certificate element that lacks "id" or
     * "certificatePem" (or is not an object) leaves the whole certificate list empty.
     * serialize() yields "{}" when a text is not valid UTF-8, so the store never saves altered PEM.
     */
    class CertStore : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::vector<CertStoreCertificate> certificates;
        std::vector<KvPair> kvp;

        CertStore();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** One certificate of a store descriptor (writer only); never carries a private key. */
    class CertStoreCertificateElement : public ConfigurationObjectBase
    {
    public:
        std::string id;
        bool hasPrivateKey = false;
        std::string certificatePem;     // written only when not empty
        std::string tags;

        CertStoreCertificateElement();
        void clear();
    };

    /** Description of an open certificate store (writer only). */
    class CertStoreDescriptor : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::string fileName;
        int32_t version = 0;
        int32_t flags = 0;
        std::vector<CertStoreCertificateElement> certificates;
        std::vector<KvPair> kvp;

        CertStoreDescriptor();
        void clear();
        std::string serialize(int indent = -1) const;
    };
}

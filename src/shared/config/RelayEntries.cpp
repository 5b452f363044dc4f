/*
 * Holds the settings of a single Kestrix connection and of a KestrixCluster that groups several
 * with a strategy and timeouts. Constructors and readers begin with clear(), so an entry built in
 * code and one read from JSON start from the same defaults. The cluster's reader and writer pass
 * their list on as a whole, and each element goes through the Kestrix functions. matches()
 * compares two entries by their settings, whatever the order of their CA certificates.
 */
#include "ConfigJson.h"

#include <algorithm>

namespace ConfigurationObjects
{
    // ---- Kestrix ----------------------------------------------------------------------------------

    Kestrix::Kestrix()
    {
        clear();
    }

    // These defaults and the fallbacks in from_json must stay equal, above all verifyPeer, where a
    // difference would make peer checking depend on how the entry was created.
    void Kestrix::clear()
    {
        host.clear();
        certificate.clear();
        certificateKey.clear();
        // An entry built in code verifies its peer just as one read without the key does.
        verifyPeer = true;
        allowSelfSignedCertificate = false;
        caCertificates.clear();
        transactionTimeoutMs = 0;
        disableMessageSigning = false;
        connectionTimeoutSecs = 0;
        tcpTxOptions.clear();
        sni.clear();
        protocol = kxpTlsTcp;
        path.clear();
        additionalProtocols.clear();
    }

    // Compares stored settings as they are and resolves nothing: a host name and the numeric
    // address it stands for do not match. Cheap comparisons come first, and the certificate lists
    // are copied only if their lengths agree.
    bool Kestrix::matches(const Kestrix& other) const
    {
        if (host.address != other.host.address || host.port != other.host.port || protocol != other.protocol)
            return false;
        if (path != other.path || certificate != other.certificate || certificateKey != other.certificateKey)
            return false;
        if (verifyPeer != other.verifyPeer || allowSelfSignedCertificate != other.allowSelfSignedCertificate)
            return false;
        if (caCertificates.size() != other.caCertificates.size())
            return false;

        // Multisets, not "each found somewhere": A, A must not pass for A, B.
        std::vector<std::string> mine(caCertificates);
        // Sorting works on copies because both entries are const here and their own order must
        // survive. Lists B, A and A, B both become A, B and match; A, A against A, B still
        // differs.
        std::vector<std::string> theirs(other.caCertificates);
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        if (mine != theirs)
            return false;

        if (transactionTimeoutMs != other.transactionTimeoutMs || disableMessageSigning != other.disableMessageSigning ||
            connectionTimeoutSecs != other.connectionTimeoutSecs || tcpTxOptions.priority != other.tcpTxOptions.priority)
            return false;
        return sni == other.sni;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Kestrix)

    void from_json(const json& j, Kestrix& c)
    {
        c.clear();
        // The one required key of an entry; the others have a fallback or keep what clear() set.
        getRequired("host", c.host, j);
        getOptional("certificate", c.certificate, j, EMPTY_STRING);
        getOptional("certificateKey", c.certificateKey, j, EMPTY_STRING);
        getOptional("verifyPeer", c.verifyPeer, j, true);
        getOptional("allowSelfSignedCertificate", c.allowSelfSignedCertificate, j, false);
        getOptional("caCertificates", c.caCertificates, j);
        getOptional("transactionTimeoutMs", c.transactionTimeoutMs, j, 0);
        getOptional("disableMessageSigning", c.disableMessageSigning, j, false);
        getOptional("connectionTimeoutSecs", c.connectionTimeoutSecs, j, 0);
        getNested("tcpTxOptions", c.tcpTxOptions, j);
        getOptional("sni", c.sni, j, EMPTY_STRING);
        getOptional("protocol", c.protocol, j, Kestrix::kxpTlsTcp);
        getOptional("path", c.path, j, EMPTY_STRING);
        getOptional("additionalProtocols", c.additionalProtocols, j, EMPTY_STRING);
    }

    void to_json(json& j, const Kestrix& c)
    {
        j = json::object();
        j["host"] = c.host;
        j["certificate"] = c.certificate;
        // Written as it is held. redactSecrets masks it because the member name ends in "key", so
        // a renamed member could lose that masking.
        j["certificateKey"] = c.certificateKey;
        j["verifyPeer"] = c.verifyPeer;
        j["allowSelfSignedCertificate"] = c.allowSelfSignedCertificate;
        j["caCertificates"] = c.caCertificates;
        j["transactionTimeoutMs"] = c.transactionTimeoutMs;
        j["disableMessageSigning"] = c.disableMessageSigning;
        j["connectionTimeoutSecs"] = c.connectionTimeoutSecs;
        j["tcpTxOptions"] = c.tcpTxOptions;
        j["sni"] = c.sni;
        j["protocol"] = enumValue(c.protocol);
        j["path"] = c.path;
        j["additionalProtocols"] = c.additionalProtocols;
    }

    // ---- KestrixCluster ---------------------------------------------------------------------------

    KestrixCluster::KestrixCluster()
    {
        clear();
    }

    // Seconds and milliseconds stand side by side: the rollover of 10 and the transaction timeout
    // of 10000 are both ten seconds. The same numbers are the fallbacks in from_json and have to
    // change together.
    void KestrixCluster::clear()
    {
        connectionStrategy = csRoundRobin;
        kestrixs.clear();
        rolloverSecs = 10;
        connectionTimeoutSecs = 5;
        transactionTimeoutMs = 10000;
    }

    SV_CONFIG_DEFINE_TEXT_IO(KestrixCluster)

    void from_json(const json& j, KestrixCluster& c)
    {
        c.clear();
        // Read back what the writer writes, so a cluster given as failback stays failback.
        getOptional("connectionStrategy", c.connectionStrategy, j, KestrixCluster::csRoundRobin);
        // No fallback is passed: the list was emptied by clear() above, so entries from an earlier
        // read do not linger.
        getOptional("kestrixs", c.kestrixs, j);
        getOptional("rolloverSecs", c.rolloverSecs, j, 10);
        getOptional("connectionTimeoutSecs", c.connectionTimeoutSecs, j, 5);
        getOptional("transactionTimeoutMs", c.transactionTimeoutMs, j, 10000);
    }

    void to_json(json& j, const KestrixCluster& c)
    {
        j = json::object();
        // Goes through enumValue, as protocol does in Kestrix. The reader takes the strategy from
        // this same key, so both sides have to agree on its form.
        j["connectionStrategy"] = enumValue(c.connectionStrategy);
        j["kestrixs"] = c.kestrixs;
        j["rolloverSecs"] = c.rolloverSecs;
        j["connectionTimeoutSecs"] = c.connectionTimeoutSecs;
        j["transactionTimeoutMs"] = c.transactionTimeoutMs;
    }
}

#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Every entry is read, so that a reading names each value it could not take; the list is
        // replaced only when every entry read.
        bool readPeers(const json& v, std::vector<KestrixPeer>& out)
        {
            if (!v.is_array())
            {
                if (!v.is_null())
                    ConfigJson::noteWrongType<std::vector<KestrixPeer>>(v, std::string(), "the peers held are kept");
                return false;
            }
            std::vector<KestrixPeer> read;
            read.reserve(v.size());
            bool whole = true;
            for (const auto& e : v)
            {
                KestrixPeer p;
                if (e.is_null())
                {
                    // Any other value names itself as it fails; null is passed over by the key helpers.
                    if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
                        a->noteProblem(e, "has the wrong type (null, expected an object)", std::string(),
                                       ConfigJson::REQUIRED_KEY_OUTCOME);
                    whole = false;
                }
                else if (!convert(e, p))
                    whole = false;
                else if (whole)
                    read.push_back(std::move(p));
            }
            if (whole)
                out = std::move(read);
            return whole;
        }
    }

    // ---- KestrixPeer --------------------------------------------------------------------------------

    KestrixPeer::KestrixPeer()
    {
        clear();
    }

    void KestrixPeer::clear()
    {
        id.clear();
        enabled = true;
        host = NetworkAddress();
        certificate = SecurityCertificate();
        connectionTimeoutSecs = 0;
        forceIsMeshLeaf = false;
        outboundLeafPolicy = olpUseKxConfiguration;
        protocol = Kestrix::kxpTlsTcp;
        path.clear();
        additionalProtocols.clear();
    }

    void from_json(const json& j, KestrixPeer& c)
    {
        c.clear();
        getRequired("id", c.id, j);
        getOptional("enabled", c.enabled, j, true);
        getNested("host", c.host, j);
        getNested("certificate", c.certificate, j);
        getOptional("connectionTimeoutSecs", c.connectionTimeoutSecs, j, 0);
        getOptional("forceIsMeshLeaf", c.forceIsMeshLeaf, j, false);
        getOptional("outboundLeafPolicy", c.outboundLeafPolicy, j, KestrixPeer::olpUseKxConfiguration);
        getOptional("protocol", c.protocol, j, Kestrix::kxpTlsTcp);
        getOptional("path", c.path, j, EMPTY_STRING);
        getOptional("additionalProtocols", c.additionalProtocols, j, EMPTY_STRING);
    }

    // ---- PeeringConfiguration -----------------------------------------------------------------------

    PeeringConfiguration::PeeringConfiguration()
    {
        clear();
    }

    void PeeringConfiguration::clear()
    {
        id.clear();
        version = 0;
        comments.clear();
        peers.clear();
    }

    // The peers are not emptied first: a document whose peer list cannot be read keeps the peers the
    // object held, so a damaged update does not look like an order to drop every peer.
    void from_json(const json& j, PeeringConfiguration& c)
    {
        c.id.clear();
        c.comments.clear();
        c.version = 0;
        if (!j.is_object())
            return;
        if (const json* v = findKey(j, "id"))
            convert(*v, c.id);
        if (const json* v = findKey(j, "version"))
        {
            if (!convert(*v, c.version))
                c.version = 0;
        }
        if (const json* v = findKey(j, "comments"))
            convert(*v, c.comments);
        if (const json* v = findKey(j, "peers"))
            readPeers(*v, c.peers);
    }

    bool PeeringConfiguration::deserialize(const char* text)
    {
        return ConfigJson::deserializeObject(*this, text);
    }

    bool PeeringConfiguration::deserializeWhole(const char* text, std::string* fault, const char* source,
                                                const char* documentPath)
    {
        std::string why;
        json j;
        if (!ConfigJson::parseDocument(text, j))
            why = ConfigJson::describeParseFailure(text);
        else if (!j.is_object())
            // Read as a document, it would hold no peers and remove every one.
            why = std::string("\"(document)\" has the wrong type (") + j.type_name() + ", expected an object)";
        if (!why.empty())
        {
            if (fault != nullptr)
                *fault = why;
            return false;
        }
        if (documentPath != nullptr)
            ConfigJson::anchorFileReferences(j, documentPath);
        PeeringConfiguration read;
        size_t total = 0;
        std::vector<std::string> problems;
        {
            // A watched document is read again after every edit: what is still wrong is said again.
            ConfigJson::ReadAudit audit(true, source != nullptr ? source : "");
            try
            {
                from_json(j, read);
            }
            catch (...)
            {
            }
            auto peers = j.find("peers");
            if (peers != j.end())
                problems = audit.problemsWithin(*peers, "peers", ConfigJson::MAX_NAMED_FAULTS, &total);
            if (total == 0 && peers != j.end() && peers->is_array() && read.peers.size() != peers->size())
            {
                problems.push_back("\"peers\" cannot be read whole");
                total = 1;
            }
            // The refusal names what could not be taken itself; the unknown keys are still warned.
            if (total == 0)
                audit.report(j);
            else
                audit.reportUnknownKeys(j);
        }
        if (total != 0)
        {
            if (fault != nullptr)
                *fault = ConfigJson::NamedFaults::text(problems, total);
            return false;
        }
        *this = std::move(read);
        if (fault != nullptr)
            fault->clear();
        return true;
    }
}

#include "ConfigJson.h"

namespace ConfigurationObjects
{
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
            convert(*v, c.peers);
    }

    bool PeeringConfiguration::deserialize(const char* text)
    {
        return ConfigJson::deserializeObject(*this, text);
    }
}

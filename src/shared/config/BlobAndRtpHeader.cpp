/*
 * Converts a blob's description, with its optional RTP header, to and from JSON. A payload type of
 * -1 stands for "no header", and this one value steers both directions: reading falls back to it,
 * and writing then leaves the target untouched. Inside a blob an absent header therefore appears
 * as null. Each type's clear() sets the state that construction and reading start from.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(RtpHeader)
    SV_CONFIG_DECLARE_JSON_HOOKS(BlobInfo)

    // ---- RtpHeader --------------------------------------------------------------------------------

    RtpHeader::RtpHeader() { clear(); }

    void RtpHeader::clear()
    {
        // The marker for no header must lie outside the real payload types; 0 is a usable one, so
        // it could not serve.
        pt = -1;
        marker = false;
        seq = 0;
        ssrc = 0;
        ts = 0;
    }

    void RtpHeader::initForDocumenting()
    {
        // Any value but -1 will do; with -1 the sample header would be left out of the output.
        pt = 0;
        marker = false;
        seq = 123;
        ssrc = 12345678;
        ts = 87654321;
    }

    // A header without a payload type renders as null, so this does not use the common writer path.
    bool RtpHeader::deserialize(const char* text)
    {
        return ConfigJson::deserializeObject(*this, text);
    }

    std::string RtpHeader::serialize(int indent) const
    {
        try
        {
            // Starts as null and stays null when pt is -1, so such a header renders as null, while
            // pt 0 gives a full object.
            json j;
            to_json(j, *this);
            return ConfigJson::renderDocument(j, indent);
        }
        catch (...)
        {
            // A failure while building or rendering yields an empty object's text instead of an
            // exception reaching the caller.
            return "{}";
        }
    }

    void from_json(const json& j, RtpHeader& c)
    {
        c.clear();
        // An object without "pt" counts as no header even if it gives the other fields, and
        // writing it back produces nothing.
        getOptional("pt", c.pt, j, -1);
        getOptional("marker", c.marker, j, false);
        getOptional("seq", c.seq, j, 0);
        getOptional("ssrc", c.ssrc, j, 0);
        getOptional("ts", c.ts, j, 0);
    }

    // Leaves the target as it was when no header is given.
    void to_json(json& j, const RtpHeader& c)
    {
        if (c.pt == -1)
            return;
        j = json::object();
        j["pt"] = c.pt;
        j["marker"] = c.marker;
        j["seq"] = c.seq;
        j["ssrc"] = c.ssrc;
        j["ts"] = c.ts;
    }

    // ---- BlobInfo ---------------------------------------------------------------------------------

    BlobInfo::BlobInfo() { clear(); }

    void BlobInfo::clear()
    {
        size = 0;
        source.clear();
        target.clear();
        payloadType = bptUndefined;
        rtpHeader.clear();
        txnId.clear();
        txnTimeoutSecs = 0;
    }

    void BlobInfo::initForDocumenting()
    {
        // Cleared first, so only the nested header carries sample values and the rest shows its
        // defaults.
        clear();
        rtpHeader.initForDocumenting();
    }

    SV_CONFIG_DEFINE_TEXT_IO(BlobInfo)

    void from_json(const json& j, BlobInfo& c)
    {
        c.clear();
        getOptional("size", c.size, j, 0);
        getOptional("source", c.source, j, EMPTY_STRING);
        getOptional("target", c.target, j, EMPTY_STRING);
        // The clear() above has already set the nested header to "no header", the state it should
        // have if the key is missing.
        getNested("rtpHeader", c.rtpHeader, j);
        getOptional("payloadType", c.payloadType, j, BlobInfo::bptUndefined);
        getOptional("txnId", c.txnId, j, EMPTY_STRING);
        getOptional("txnTimeoutSecs", c.txnTimeoutSecs, j, 0);
    }

    void to_json(json& j, const BlobInfo& c)
    {
        j = json::object();
        j["size"] = c.size;
        j["source"] = c.source;
        j["target"] = c.target;
        // A fresh value is null, so a blob without a header still writes the key, as "rtpHeader":
        // null.
        json h;
        to_json(h, c.rtpHeader);
        j["rtpHeader"] = std::move(h);
        j["payloadType"] = enumValue(c.payloadType);
        j["txnId"] = c.txnId;
        j["txnTimeoutSecs"] = c.txnTimeoutSecs;
    }
}

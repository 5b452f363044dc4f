// The ignore list against talkers as they arrive (aliases zero padded by the sender's writer), and the
// inbound payload-type translation.

#include "RtpInboundRules.h"

#include "UtilsText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
    const char* const NODE_A = "{a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf}";
    const char* const NODE_B = "{b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf}";

    // An ignore entry with its wire members filled as the group fills them at configure: the node id
    // parsed, the alias blank padded.
    ConfigurationObjects::Source source(const std::string& nodeId, const std::string& alias)
    {
        ConfigurationObjects::Source s;
        s.nodeId = nodeId;
        s.alias = alias;
        // Empty text leaves the binary member as the constructor made it, which is how the cases
        // express an entry without a node id or without an alias.
        if (!nodeId.empty())
        {
            // The result is not checked, because one case passes text that is no GUID and expects
            // the entry to be matched by its alias.
            Utils::guidFromString(nodeId.c_str(), s._internal_binary_nodeId);
        }
        if (!alias.empty())
        {
            // Blanks go in first and the text over them, so "alpha" is followed by blanks here but
            // by zero bytes in a received header. The comparison under test has to bridge that
            // difference.
            memset(s._internal_binary_alias, ' ', sizeof(s._internal_binary_alias));
            memcpy(s._internal_binary_alias, alias.data(), std::min<size_t>(alias.size(), 16));
        }
        return s;
    }

    // A received header whose alias and node id are the bytes a sending engine's writer put on the
    // wire.
    RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t received(const char* nodeId, const std::string& alias,
                                                                 bool specializer = false)
    {
        _SonvekAlias_t a;
        RtpUtils::clearAlias(&a);
        // With a specializer the text may take 13 bytes: a zero byte and the two specializer bytes
        // fill up the 16. For "ops" these three land at positions 3, 4 and 5.
        size_t n = std::min<size_t>(alias.size(), specializer ? 13 : 16);
        if (specializer)
        {
            a.id[n] = 0;
            a.id[n + 1] = 0x12;
            a.id[n + 2] = 0x34;
        }
        memcpy(a.id, alias.data(), n);
        _SonvekNodeId_t node = {};
        if (nodeId != nullptr)
        {
            Utils::nodeIdFromString(nodeId, &node);
        }

        uint8_t wire[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
        // The item bits announce just what the case supplies, and the copying below follows the
        // same two conditions.
        uint8_t items = static_cast<uint8_t>((alias.empty() ? 0 : HDREXT_PAYLOAD_FLAG_ALIAS) |
                                             (nodeId != nullptr ? HDREXT_PAYLOAD_FLAG_NODE_ID : 0));
        // The mute flag has to accompany a specializer, since without it the writer leaves the
        // specializer bytes out of the alias.
        RtpUtils::buildSonvekHeader(specializer ? SONVEK_TXFLAG_MUTE_RX_FOR_SPECIALIZER : 0, 0, items, wire, &a, &node,
                                    0, 0);

        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        RtpUtils::clearHeader(&hdr);
        hdr.type = RtpUtils::hetSonvekStandard;
        // The first four bytes hold the flags, the priority and the item bits. The items follow
        // without gaps, so the node id starts at 20 behind an alias and at 4 without one.
        size_t at = 4;
        if (!alias.empty())
        {
            memcpy(hdr.fixed.alias.id, wire + at, 16);
            at += 16;
        }
        if (nodeId != nullptr)
        {
            memcpy(hdr.fixed.nodeId.id, wire + at, 16);
        }
        return hdr;
    }
}

TEST(RtpInboundRulesTest, IgnoreListMatchesByNodeIdElseByAliasText)
{
    using Sources = std::vector<ConfigurationObjects::Source>;
    struct Case
    {
        const char* name;
        Sources list;
        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        bool ignored;
    };
    // A usable node id in an entry settles the match alone, in both directions, and the alias
    // counts only when there is none. Aliases must agree over their full text: "alpha" matches
    // neither "alphabet" nor "alp".
    const Case cases[] = {
        {"empty list", {}, received(NODE_A, "alpha"), false},
        {"node id matches", {source(NODE_A, "")}, received(NODE_A, "alpha"), true},
        {"another node id", {source(NODE_B, "")}, received(NODE_A, "alpha"), false},
        {"node id decides, its alias is not looked at", {source(NODE_B, "alpha")}, received(NODE_A, "alpha"), false},
        {"node id and alias: the node id alone matches", {source(NODE_A, "other")}, received(NODE_A, "alpha"), true},
        {"alias matches the zero-padded wire alias", {source("", "alpha")}, received(nullptr, "alpha"), true},
        {"alias of 16 bytes", {source("", "abcdefghijklmnop")}, received(NODE_A, "abcdefghijklmnop"), true},
        {"alias matches the text before a specializer", {source("", "ops")}, received(NODE_A, "ops", true), true},
        {"a longer alias is another talker", {source("", "alpha")}, received(NODE_A, "alphabet"), false},
        {"a shorter alias is another talker", {source("", "alpha")}, received(NODE_A, "alp"), false},
        {"an entry with neither is skipped", {source("", ""), source("", "alpha")}, received(NODE_A, "alpha"), true},
        {"later entries are reached", {source(NODE_B, ""), source(NODE_A, "")}, received(NODE_A, "x"), true},
        {"unparsable node id text falls back to the alias", {source("not-a-guid", "alpha")},
         received(NODE_A, "alpha"), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ignored, RtpUtils::shouldIgnoreBasedOnHeaderExtension(c.list, &c.hdr));
    }
}

TEST(RtpInboundRulesTest, PayloadTypeTakesTheFirstTranslation)
{
    // 96 is listed twice with different targets, so the result shows which entry wins.
    std::vector<ConfigurationObjects::RtpPayloadTypeTranslation> list(3);
    list[0].external = 96;
    list[0].sonvek = 0;
    list[1].external = 97;
    list[1].sonvek = 8;
    list[2].external = 96;
    list[2].sonvek = 18;

    // 0 is a genuine translation here and must not be mistaken for "not found". A type without an
    // entry, such as 98, comes back unchanged, as does any type when the list is empty.
    EXPECT_EQ(0, RtpUtils::translatedRtpPayloadTypeForInbound(list, 96));
    EXPECT_EQ(8, RtpUtils::translatedRtpPayloadTypeForInbound(list, 97));
    EXPECT_EQ(98, RtpUtils::translatedRtpPayloadTypeForInbound(list, 98));
    EXPECT_EQ(96, RtpUtils::translatedRtpPayloadTypeForInbound({}, 96));
}

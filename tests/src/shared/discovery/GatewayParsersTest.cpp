// The two gateway configuration parsers over the documents in data/: which channels and talkgroups
// become assets, what each asset holds, and the error lines of every refused document. Channel ids
// are checked against MD5 digests made by openssl, not by the code under test.

#include "CapturingLogger.h"
#include "ConfigurationObjects.h"
#include "CorvaneParser.h"
#include "NetTestSupport.h"
#include "TrelliswareParser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using ConfigurationObjects::Group;
using ConfigurationObjects::TalkgroupAsset;
using ConfigurationObjects::TxAudio;

namespace
{
    // The nodeId expected on each new asset in the Corvane table. One constant serves all rows, so
    // every fixture that yields talkgroups has to carry this same id.
    const char* const GATEWAY_CORE_ID = "{9A1F6C2E-3B7D-4E58-A0C4-1D2E3F405162}";

    std::string gatewayFixture(const std::string& relative)
    {
        // The directory comes from the build, so the fixtures are found whatever directory the
        // test runs in.
        std::string text = readFileText(std::string(SV_TEST_SOURCE_DIR) + "/data/" + relative);
        // A non-fatal check, because the fatal gtest assertions can't be used in a function that
        // returns a value. The caller goes on with the empty text, so a missing fixture also shows
        // up as later failures.
        EXPECT_FALSE(text.empty()) << "missing fixture " << relative;
        return text;
    }

    // Upper-case MD5 of the text, from the openssl command.
    std::string gatewayMd5ByOpenssl(const std::string& text)
    {
        // printf '%s' adds no trailing newline, which would change the digest. The single quotes
        // keep the '|' separators of the id text from the shell, so the text itself must hold no
        // single quote.
        std::string out = commandOutput("printf '%s' '" + text + "' | openssl dgst -md5 -r");
        // With -r the digest comes first and a space follows it. If the command printed no space,
        // the whole output is kept and the length check below reports it.
        std::string hex = out.substr(0, out.find(' '));
        // The ids under test are in upper case while openssl prints lower case. The lambda takes
        // an unsigned char because toupper is undefined for negative char values.
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // An MD5 digest is 16 bytes, so 32 hex digits. The raw output is printed on failure to
        // show what the command said instead.
        EXPECT_EQ(32u, hex.size()) << out;
        return hex;
    }

    // The texts the parser of tag logged at level, in order.
    std::vector<std::string> gatewayLines(CapturingLogger& log, const char* tag, ILogger::Level level = ILogger::error)
    {
        // Callers compare the whole returned list, so a missing, extra or reordered line fails a
        // test just as a wrong text does.
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.level == level && l.tag == tag)
                out.push_back(l.text);
        return out;
    }

    // A list the caller already holds: a parse appends after it and a failed one empties it.
    std::vector<TalkgroupAsset> gatewayPrefilledAssets()
    {
        // Because of this entry the parsed assets start at index 1 in the table tests, and a
        // success that replaced the list instead of appending would be noticed.
        TalkgroupAsset earlier;
        earlier.nodeId = "earlier";
        earlier.group.id = "{EARLIER}";
        return {earlier};
    }

    // The group's rendering without the members a parser sets: what is left must be a cleared group's.
    nlohmann::json gatewayUntouchedMembers(const Group& g)
    {
        nlohmann::json j = nlohmann::json::parse(g.serialize(-1));
        // A member that a parser newly sets has to be added here, or the comparison with a cleared
        // group fails.
        for (const char* k : {"type", "id", "name", "source", "rx", "tx"})
            j.erase(k);
        // Only these two members are taken out of txAudio, so the rest of it is still compared
        // with a cleared group's.
        j["txAudio"].erase("encoder");
        j["txAudio"].erase("framingMs");
        return j;
    }

    // What a kept channel must look like. One address and one port are enough, since a channel
    // whose ingress and egress differ is dropped. The key goes into the expected id and is also
    // searched for in the rendered group.
    struct ExpectedChannel
    {
        const char* name;
        const char* comsecKey;
        const char* address;
        int port;
    };

    // The first four lines concern a single channel and leave the parse successful. The others
    // belong to documents refused as a whole, where EXCEPTION is the last line, alone or after the
    // specific reason. The texts are compared exactly, so a reworded log line must be changed here
    // too.
    const char* const NO_NAME = "internalParse no channel name";
    const char* const TOP_LEVEL = "internalParse top-level checks for ingress and egress failed";
    const char* const ADDRESSES = "internalParse ingress and egress addresses do not match";
    const char* const PORTS = "internalParse ingress and egress ports do not match";
    const char* const CODEC = "internalParse Unsupported voice codec";
    const char* const NO_ELEMENTS = "internalParse No channels or voice gateway elements found";
    const char* const NO_CHANNELS = "internalParse No channels found";
    const char* const EXCEPTION = "internalParse some kind of exception";

    // One pair of documents and its outcome. The assets are those expected after the prefilled one
    // and are looked at only when ok is true; the errors are the complete list of error lines in
    // either case.
    struct TrelliswareCase
    {
        const char* name;
        const char* radio;      // fixture under data/trellisware/, or null for a null text
        const char* gateway;
        bool ok;
        std::vector<ExpectedChannel> assets;
        std::vector<std::string> errors;
    };

    const ExpectedChannel ALPHA_1 = {"Alpha", "K-ALPHA", "239.10.0.1", 30000};
    const ExpectedChannel BRAVO_2 = {"Bravo", "K-BRAVO", "239.10.0.2", 30002};
}

// Runs each row through the parser with a list that already holds one asset, then checks the
// result, the exact error lines and, for a success, every new asset in full.
TEST(TrelliswareParser, DocumentsBecomeOneAssetPerValidChannel)
{
    // Channels and gateway elements pair by position, counting only the readable channels. Three
    // channels against two elements give two assets and one TOP_LEVEL line. Success doesn't mean
    // there are assets: two channels against a gateway object give two TOP_LEVEL lines, no asset
    // and still true. An unsupported codec, by contrast, refuses the whole document.
    const TrelliswareCase cases[] = {
        {"two channels, two gateway elements", "radio_two_channels.json", "gateway_two_elements.json", true,
         {ALPHA_1, BRAVO_2}, {}},
        {"radio configuration as a one-element array", "radio_one_element_array.json", "gateway_one_element.json", true,
         {ALPHA_1}, {}},
        {"equal names, keys and addresses give the same id twice", "radio_equal_channels.json",
         "gateway_equal_elements.json", true, {ALPHA_1, ALPHA_1}, {}},
        {"three channels with two gateway elements: the third has no addresses", "radio_three_channels.json",
         "gateway_two_elements.json", true, {ALPHA_1, BRAVO_2}, {TOP_LEVEL}},
        {"equal addresses with different ports: only that channel is dropped", "radio_two_channels.json",
         "gateway_equal_addresses_other_port.json", true, {ALPHA_1}, {PORTS}},
        {"unreadable channel elements are skipped and shift the pairing", "radio_skipped_channel.json",
         "gateway_two_elements.json", true, {ALPHA_1, BRAVO_2}, {}},
        {"each validation rule, in order", "radio_bad_channels.json", "gateway_bad_elements.json", true,
         {{"Fine", "K-F", "239.10.0.8", 30012}}, {NO_NAME, TOP_LEVEL, ADDRESSES, PORTS, TOP_LEVEL, TOP_LEVEL}},
        {"gateway elements as object members pair with nothing", "radio_two_channels.json", "gateway_object.json", true,
         {}, {TOP_LEVEL, TOP_LEVEL}},
        {"a port beyond an int is no port", "radio_one_element_array.json", "gateway_huge_port.json", true,
         {}, {TOP_LEVEL}},

        {"lower-case codec", "radio_lower_case_codec.json", "gateway_one_element.json", false, {}, {CODEC, EXCEPTION}},
        {"codec with a trailing space", "radio_codec_with_space.json", "gateway_one_element.json", false, {},
         {CODEC, EXCEPTION}},
        {"codec as a number", "radio_codec_number.json", "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"no codec", "radio_no_codec.json", "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"no voice_channels key", "radio_no_channel_key.json", "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"voice_channels as a text", "radio_channels_text.json", "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"empty voice_channels", "radio_no_channels.json", "gateway_one_element.json", false, {},
         {NO_ELEMENTS, EXCEPTION}},
        {"null voice_channels", "radio_null_channels.json", "gateway_one_element.json", false, {},
         {NO_ELEMENTS, EXCEPTION}},
        {"empty gateway array", "radio_two_channels.json", "gateway_empty.json", false, {}, {NO_ELEMENTS, EXCEPTION}},
        {"voice_channels as an object holds no array element", "radio_channels_object.json",
         "gateway_one_element.json", false, {}, {NO_CHANNELS, EXCEPTION}},
        {"no readable channel", "radio_only_unreadable_channels.json", "gateway_one_element.json", false, {},
         {NO_CHANNELS, EXCEPTION}},
        {"radio configuration an empty array", "radio_empty_array.json", "gateway_one_element.json", false, {},
         {EXCEPTION}},
        {"truncated radio configuration", "radio_truncated.txt", "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"truncated gateway configuration", "radio_two_channels.json", "gateway_truncated.txt", false, {}, {EXCEPTION}},
        {"no radio configuration", nullptr, "gateway_one_element.json", false, {}, {EXCEPTION}},
        {"no gateway configuration", "radio_two_channels.json", nullptr, false, {}, {EXCEPTION}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A row without a file reaches the parser as a null pointer, not as empty text. These
        // strings outlive the call, which keeps the pointers from c_str() valid.
        const std::string radio = c.radio ? gatewayFixture(std::string("trellisware/") + c.radio) : "";
        const std::string gateway = c.gateway ? gatewayFixture(std::string("trellisware/") + c.gateway) : "";

        // A fresh logger for each row, made before the parse, so the lines compared below come
        // from this row alone.
        CapturingLogger log;
        std::vector<TalkgroupAsset> assets = gatewayPrefilledAssets();
        const bool ok = TrelliswareParser::parseToAssets(assets, c.radio ? radio.c_str() : nullptr,
                                                         c.gateway ? gateway.c_str() : nullptr);
        EXPECT_EQ(c.ok, ok);
        // Only error lines are compared here. Rows with an empty list thereby also prove that the
        // parser logged no error.
        EXPECT_EQ(c.errors, gatewayLines(log, "TrelliswareParser"));
        if (!c.ok)
        {
            // The prefilled asset must be gone too, so a caller never mistakes an old list for the
            // outcome of a failed parse.
            EXPECT_TRUE(assets.empty());
            continue;
        }

        // Fatal, because the loop below indexes up to the expected size. The extra one is the
        // prefilled asset: two expected channels mean three entries.
        ASSERT_EQ(c.assets.size() + 1, assets.size());
        EXPECT_EQ("earlier", assets[0].nodeId);
        for (size_t i = 0; i < c.assets.size(); i++)
        {
            const ExpectedChannel& e = c.assets[i];
            const TalkgroupAsset& a = assets[i + 1];
            SCOPED_TRACE(e.name);
            // The address stands twice, once for ingress and once for egress, which are equal in
            // an accepted channel. The same digest must be both the node id and the group id.
            const std::string id = gatewayMd5ByOpenssl(std::string(e.name) + "|" + e.comsecKey + "|" + e.address + "|" + e.address);
            EXPECT_EQ(id, a.nodeId);
            const Group& g = a.group;
            EXPECT_EQ(Group::gtAudio, g.type);
            EXPECT_EQ(id, g.id);
            EXPECT_EQ(e.name, g.name);
            EXPECT_EQ("com.quilmar.sonvek.corvane.trellisware", g.source);
            EXPECT_EQ(e.address, g.rx.address);
            EXPECT_EQ(e.port, g.rx.port);
            EXPECT_EQ(e.address, g.tx.address);
            EXPECT_EQ(e.port, g.tx.port);
            // The encoder and the framing are the same for all accepted channels, as the row table
            // has no column for them.
            EXPECT_EQ(TxAudio::ctAmrNb5900, g.txAudio.encoder);
            EXPECT_EQ(20, g.txAudio.framingMs);
            // The comsec key names the channel only: it must never become the group's encryption.
            EXPECT_EQ("", g.cryptoPassword);
            // Searching the whole rendering finds the key in any member, not just in the password
            // checked above.
            EXPECT_EQ(std::string::npos, g.serialize(-1).find(e.comsecKey));
            // Catches a parser that sets a member it isn't meant to: whatever is left after
            // removing the known ones must equal a default group's.
            EXPECT_EQ(gatewayUntouchedMembers(Group()), gatewayUntouchedMembers(g));
        }
    }
}

TEST(TrelliswareParser, ChannelIdLeavesThePortsOut)
{
    // A gateway that moves a channel to other ports keeps its id, so the engine keeps its group.
    const std::string radio = gatewayFixture("trellisware/radio_one_element_array.json");
    std::string gateway = gatewayFixture("trellisware/gateway_one_element.json");
    std::vector<TalkgroupAsset> first, moved;
    ASSERT_TRUE(TrelliswareParser::parseToAssets(first, radio.c_str(), gateway.c_str()));
    // Every occurrence is replaced, so ingress and egress move together; a mismatch would drop the
    // channel. The loop ends because "31000" doesn't contain the text searched for.
    for (size_t at = gateway.find("30000"); at != std::string::npos; at = gateway.find("30000"))
        gateway.replace(at, 5, "31000");
    ASSERT_TRUE(TrelliswareParser::parseToAssets(moved, radio.c_str(), gateway.c_str()));
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ(first[0].group.id, moved[0].group.id);
    // Shows that the edit reached the parser. Without it, equal ids could simply mean that the
    // same document was parsed twice.
    EXPECT_EQ(31000, moved[0].group.rx.port);
}

namespace
{
    // One document and its outcome. The group ids are listed in the order of the talkgroups kept,
    // and matter only when ok is true.
    struct CorvaneCase
    {
        const char* name;
        const char* file;       // under data/corvane/, or null for a null text
        bool ok;
        std::vector<std::string> groupIds;
        std::vector<std::string> errors;
    };
}

TEST(CorvaneParser, TalkgroupsBecomeAssetsOfTheServingCore)
{
    const char* const NONE_FOUND = "no talk group elements found";
    // Three outcomes are told apart. A document with an absent, null or empty talkGroups fails
    // with one line. Text that isn't valid JSON fails without an error line. A document with
    // talkGroups but no usable core id, or with an object in place of the array, succeeds and adds
    // nothing.
    const CorvaneCase cases[] = {
        {"two talkgroups", "core_two_talkgroups.json", true, {"{TG-ALPHA}", "{TG-BRAVO}"}, {}},
        {"unreadable elements are skipped", "core_unreadable_elements.json", true, {"{TG-CHARLIE}"}, {}},
        {"no thingInfo: nothing kept, still a success", "core_no_thinginfo.json", true, {}, {}},
        {"thingInfo id not a text", "core_thinginfo_id_number.json", true, {}, {}},
        {"talkGroups as an object holds no array element", "core_talkgroups_object.json", true, {}, {}},
        {"empty talkGroups", "core_empty_talkgroups.json", false, {}, {NONE_FOUND}},
        {"no talkGroups", "core_no_talkgroups.json", false, {}, {NONE_FOUND}},
        {"null talkGroups", "core_null_talkgroups.json", false, {}, {NONE_FOUND}},
        {"document an array", "core_top_level_array.json", false, {}, {NONE_FOUND}},
        {"truncated document", "core_truncated.txt", false, {}, {}},
        {"text after the document", "core_trailing_text.txt", false, {}, {}},
        {"no text", nullptr, false, {}, {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string text = c.file ? gatewayFixture(std::string("corvane/") + c.file) : "";
        CapturingLogger log;
        std::vector<TalkgroupAsset> assets = gatewayPrefilledAssets();
        EXPECT_EQ(c.ok, CorvaneParser::parseToAssets(assets, c.file ? text.c_str() : nullptr));
        EXPECT_EQ(c.errors, gatewayLines(log, "CorvaneParser"));
        if (!c.ok)
        {
            EXPECT_TRUE(assets.empty());
            continue;
        }
        // Rows that succeed with no talkgroups still expect one entry, the prefilled asset, which
        // a success must leave in place.
        ASSERT_EQ(c.groupIds.size() + 1, assets.size());
        for (size_t i = 0; i < c.groupIds.size(); i++)
        {
            // The node id is shared by all assets of a document and the group id tells them apart,
            // unlike the Trellisware assets, where both are the same digest.
            EXPECT_EQ(GATEWAY_CORE_ID, assets[i + 1].nodeId);
            EXPECT_EQ(c.groupIds[i], assets[i + 1].group.id);
        }
    }

    // Empty text is tested apart from the table, where a row has either a fixture, which must not
    // be empty, or a null pointer.
    std::vector<TalkgroupAsset> assets = gatewayPrefilledAssets();
    EXPECT_FALSE(CorvaneParser::parseToAssets(assets, ""));
    EXPECT_TRUE(assets.empty());
}

TEST(CorvaneParser, EachTalkgroupIsReadWholeByTheGroupReader)
{
    const std::string text = gatewayFixture("corvane/core_two_talkgroups.json");
    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(CorvaneParser::parseToAssets(assets, text.c_str()));
    ASSERT_EQ(2u, assets.size());

    // The asset's group is what the group reader makes of the element itself.
    const nlohmann::json doc = nlohmann::json::parse(text);
    // Asset and element share an index only because both talkgroups of this fixture are kept; a
    // skipped element would shift the pairing.
    for (size_t i = 0; i < assets.size(); i++)
    {
        Group direct;
        ASSERT_TRUE(direct.deserialize(doc["talkGroups"][i].dump().c_str()));
        EXPECT_EQ(direct.serialize(-1), assets[i].group.serialize(-1));
    }
    // Literal values from the fixture. The comparison above would also pass if the group reader
    // lost a member, since both sides go through it.
    EXPECT_EQ("0123456789ABCDEF", assets[0].group.cryptoPassword);
    EXPECT_EQ(TxAudio::ctG711ulaw, assets[0].group.txAudio.encoder);
    EXPECT_EQ(40002, assets[1].group.rx.port);
}

// One bad entry must not cost the others: the parse succeeds, the usable entries are kept, and
// each refusal is a warning that names the entry, the side and the value.
TEST(GatewayParsers, AnEntryWithAnUnusablePortOrAddressIsRefusedAloneWithAWarning)
{
    {
        SCOPED_TRACE("trellisware");
        CapturingLogger log;
        std::vector<TalkgroupAsset> assets;
        // The fixture strings are temporaries, but they live until the end of the full expression,
        // so the pointers hold for the whole call.
        ASSERT_TRUE(TrelliswareParser::parseToAssets(assets, gatewayFixture("trellisware/radio_three_channels.json").c_str(),
                                                     gatewayFixture("trellisware/gateway_unusable_sides.json").c_str()));
        ASSERT_EQ(1u, assets.size());
        EXPECT_EQ("Charlie", assets[0].group.name);
        EXPECT_EQ(65535, assets[0].group.rx.port) << "the top of the range is a port";
        // The gateway's text is quoted and escaped: it cannot start a line of its own.
        EXPECT_EQ((std::vector<std::string>{
                      "refusing channel \"Alpha\": its ingress port 70000 is outside 1 to 65535",
                      "refusing channel \"Bravo\": its ingress address \"gateway-b\\nforged line\" does not parse"}),
                  gatewayLines(log, "TrelliswareParser", ILogger::warning));
        // A refusal for a bad port or address is a warning only, so no error line may accompany
        // it.
        EXPECT_TRUE(gatewayLines(log, "TrelliswareParser").empty());
    }
    {
        SCOPED_TRACE("corvane");
        CapturingLogger log;
        std::vector<TalkgroupAsset> assets;
        ASSERT_TRUE(CorvaneParser::parseToAssets(assets, gatewayFixture("corvane/core_unusable_sides.json").c_str()));
        std::vector<std::string> ids;
        for (const TalkgroupAsset& a : assets)
            ids.push_back(a.group.id);
        // The ids are compared in order, so the kept groups must follow the order of the document
        // with the refused ones left out.
        EXPECT_EQ((std::vector<std::string>{"{TG-RELAY}", "{TG-FINE}"}), ids) << "a group without addresses keeps its relay";
        // Both directions are checked, and both ends of the range: 70000 is above it and -1 below.
        // The address "239.42.0" fails for having three parts instead of four.
        EXPECT_EQ((std::vector<std::string>{
                      "refusing talkgroup \"{TG-PORT}\": its rx port 70000 is outside 1 to 65535",
                      "refusing talkgroup \"{TG-ADDRESS}\": its rx address \"239.42.0\" does not parse",
                      "refusing talkgroup \"{TG-TX}\": its tx port -1 is outside 1 to 65535"}),
                  gatewayLines(log, "CorvaneParser", ILogger::warning));
    }
}

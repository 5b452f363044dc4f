/*
 * Checks the string, UTF-8, header, hex, CRC, GUID, time, random and stopwatch helpers of Utils
 * against literal expected values. The larger tests walk a table of cases, and SCOPED_TRACE names
 * the row that failed, so a new edge case is usually one more row. Output buffers and out
 * parameters are often filled with a marker first, so that a stray write, or a missing one,
 * becomes visible. Round trips such as hex to GUID to text are paired with fixed texts, because
 * two matching errors would otherwise cancel each other out.
 */
#include "UtilsText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

using Utils::Timepoint_t;
typedef std::vector<std::string> Strings;

TEST(UtilsText, TokenizeTrimAndTagLists)
{
    // The last argument chooses the order, not the content: false gives tokens as they stand in
    // the text, true gives them reversed. Empty tokens are dropped either way.
    EXPECT_EQ((Strings{"a", "b"}), Utils::tokenize("a,,b,", ",", false));
    EXPECT_EQ((Strings{"b", "a"}), Utils::tokenize("a,,b,", ",", true));
    // Each character of the second argument separates on its own, so "; " means a semicolon or a
    // blank, and a run of them yields no empty token.
    EXPECT_EQ((Strings{"x", "y", "z"}), Utils::tokenize(" ;x; y ;;z", "; ", false));
    EXPECT_TRUE(Utils::tokenize(",,,", ",", false).empty());

    std::string s = "\t \r\n";
    EXPECT_EQ("", Utils::trim(s, " \t\n\r\f\v"));
    s = "xxabc";
    EXPECT_EQ("abc", Utils::ltrim(s, "x"));
    s = " a b \n";
    EXPECT_EQ(" a b", Utils::rtrim(s, " \n"));
    s = " keep ";
    // An empty set of characters trims nothing, not even blanks.
    EXPECT_EQ(" keep ", Utils::trim(s, ""));

    EXPECT_EQ((Strings{"red", "blue", "green"}), Utils::splitTagList(" red , blue,,green "));
    // Blanks are trimmed only at the ends of a tag; the tab inside "a\tb" belongs to the tag.
    // Items made only of blanks are dropped like empty ones.
    EXPECT_EQ((Strings{"a\tb"}), Utils::splitTagList(" a\tb ,  , "));
    EXPECT_TRUE(Utils::splitTagList("").empty());
    EXPECT_TRUE(Utils::splitTagList(nullptr).empty());

    EXPECT_TRUE(Utils::isTagFromOneListInAnother({"a", "b"}, {"c", "b"}));
    // Tags are compared with regard to case, so "B" doesn't meet "b".
    EXPECT_FALSE(Utils::isTagFromOneListInAnother({"a", "B"}, {"b"}));
    EXPECT_FALSE(Utils::isTagFromOneListInAnother({}, {"b"}));
}

TEST(UtilsText, ReplaceSearchAndLineEnds)
{
    // Text that was put in is not searched again. Three times "a" becomes three times "aa", six
    // letters in all; a search that started over on its own output would never end here.
    EXPECT_EQ("aaaaaa", Utils::replaceString("aaa", "a", "aa"));
    EXPECT_EQ("x-y-z", Utils::replaceString("x${s}y${s}z", "${s}", "-"));
    EXPECT_EQ("none", Utils::replaceString("none", "zz", "y"));

    const char* h = "Hello World";
    // The result points into the searched text itself, here at offset 6, so it lives no longer
    // than that text.
    EXPECT_EQ(h + 6, Utils::stristr(h, "wORLD"));
    // An empty search text matches at the very start.
    EXPECT_EQ(h, Utils::stristr(h, ""));
    EXPECT_EQ(nullptr, Utils::stristr(h, "worlds"));
    EXPECT_EQ(h + 2, Utils::stristr(h, "LLO"));

    std::string t = "a\r\nb\rc\r\n";
    // Only the pair "\r\n" is shortened to "\n". The lone "\r" between b and c stays.
    Utils::convertDosToUnix(t);
    EXPECT_EQ("a\nb\rc\n", t);
}

TEST(UtilsText, Utf8CopyNeverSplitsACharacter)
{
    struct Case
    {
        const char* name;
        const char* src;
        // One byte of this size is held back even when no terminator is written: size 16 without
        // terminator copies 15 characters, and "ab\xC3\xA9", four bytes long, needs size 5.
        size_t size;
        bool terminate;
        std::string expected;
    };
    // A character that would cross the limit is left out whole. With size 5 there is room for 4
    // bytes: the first three-byte character fits, the second would end at byte 6, so 3 bytes are
    // copied. Text made only of continuation bytes offers no place where a character starts, so a
    // cut leaves nothing.
    const Case cases[] = {
        {"ascii cut one short", "abc", 3, true, "ab"},
        {"fits", "abc", 4, true, "abc"},
        {"two-byte char across limit", "ab\xC3\xA9", 4, false, "ab"},
        {"two-byte char fits", "ab\xC3\xA9", 5, false, "ab\xC3\xA9"},
        {"three-byte char dropped whole", "\xE2\x82\xAC\xE2\x82\xAC", 5, true, "\xE2\x82\xAC"},
        {"only continuation bytes", "\x80\x80\x80\x80", 3, true, ""},
        {"alias field without terminator", "0123456789abcdefXYZ", 16, false, "0123456789abcde"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        char dst[32];
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(dst, Utils::utf8cpy(dst, c.src, c.size, c.terminate));
        EXPECT_EQ(c.expected, std::string(dst, c.expected.size()));
        // Right behind the copied bytes stands the zero if one was asked for, otherwise the marker
        // must still be there.
        EXPECT_EQ(c.terminate ? 0 : '#', dst[c.expected.size()]);
    }
    // Size 0 leaves no room even for the terminator, so nothing may be written although terminate
    // is true.
    char untouched = 'q';
    Utils::utf8cpy(&untouched, "abc", 0, true);
    EXPECT_EQ('q', untouched);
}

TEST(UtilsText, ExtractTaggedHeaderValue)
{
    struct Case
    {
        const char* name;
        const char* hdr;
        const char* tag;
        // Limits the value's length in bytes: with 2, "1800" comes back as "18". With 0 the tag is
        // still reported as found, with an empty value.
        size_t max;
        bool found;
        std::string value;
    };
    // The tag is matched without regard to case. An unquoted value ends at a blank, comma or
    // semicolon, while a quoted one runs to the same kind of quote or to the end of the header. A
    // tag that is present without a value counts as found with length 0, which only the found flag
    // tells apart from an absent tag.
    const Case cases[] = {
        {"blanks around equals", "max-age = 1800, x", "MAX-AGE", 64, true, "1800"},
        {"double-quoted keeps separators", "k=\"a b;c\" rest", "k", 64, true, "a b;c"},
        {"single-quoted keeps other quote", "k='x\"y,z'", "k", 64, true, "x\"y,z"},
        {"unterminated quote runs to end", "k='abc", "k", 64, true, "abc"},
        {"unquoted ends at semicolon", "cache;k=v1;k2=v2", "K", 64, true, "v1"},
        {"cut at maxValSize", "max-age=1800", "max-age", 2, true, "18"},
        {"zero room", "max-age=1800", "max-age", 0, true, ""},
        {"no equals", "max-age 1800", "max-age", 64, true, ""},
        {"nothing after equals", "max-age=  ", "max-age", 64, true, ""},
        {"absent", "foo=bar", "max-age", 64, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        char val[64];
        memset(val, '#', sizeof(val));
        // Starts as the opposite of the expected answer, so the call has to write the flag in both
        // outcomes.
        bool found = !c.found;
        size_t n = Utils::extractTaggedHeaderValue(c.hdr, c.tag, val, c.max, &found);
        EXPECT_EQ(c.found, found);
        EXPECT_EQ(c.value, std::string(val, n));
        // The value gets no terminating zero. Callers must go by the returned length, as the
        // string built above does.
        EXPECT_EQ('#', val[n]);
    }
}

TEST(UtilsText, HumanDurationsAndIds)
{
    // Zero seconds give an empty text, not "0 seconds"; callers that show the result must allow
    // for that.
    EXPECT_EQ("", Utils::secsToHumanString(0));
    EXPECT_EQ("1 minute", Utils::secsToHumanString(60));
    EXPECT_EQ("2 minutes", Utils::secsToHumanString(120));
    EXPECT_EQ("1 year", Utils::secsToHumanString(31536000));
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit from day to second.
    EXPECT_EQ("1 day, 1 hour, 1 minute, 1 second", Utils::secsToHumanString(90061));
    // Units with a count of zero are skipped, and there is no month between year and week. A year
    // counts as 365 days, which is 31536000 seconds.
    EXPECT_EQ("2 years, 1 week, 3 seconds", Utils::secsToHumanString(2 * 31536000ULL + 604800 + 3));

    EXPECT_EQ("a_b_c_d_e_f", Utils::makeValidSonvekId("a b,c/d;e\\f"));
    // Each byte outside printable ASCII becomes one underscore, so 0x7F and 0x01 side by side give
    // two and the length stays the same.
    EXPECT_EQ("x_y__z", Utils::makeValidSonvekId("x\xC3y\x7F\x01z"));
    EXPECT_EQ("", Utils::makeValidSonvekId(nullptr));

    _SonvekAlias_t alias;
    memset(alias.id, 0, sizeof(alias.id));
    memcpy(alias.id, "bob", 3);
    std::string a = Utils::stringFromSonvekAlias(&alias);
    // The whole 16-byte field is returned, padding zeros included. Comparing the result with a
    // plain "bob" would fail.
    EXPECT_EQ(16u, a.size());
    // The explicit length is needed because a string built from the literal alone would stop at
    // its first zero.
    EXPECT_EQ(std::string("bob\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), a);
}

// Expected texts and CRCs computed with Python's binascii and uuid modules.
TEST(UtilsText, HexAndCrcAgainstReferenceValues)
{
    const uint8_t b[] = {0x00, 0x7F, 0x80, 0xFF, 0x0A};
    EXPECT_EQ("007F80FF0A", Utils::bytesToHexString(b, sizeof(b)));
    EXPECT_EQ("00:7F:80:FF:0A", Utils::bytesToHexStringWithSep(b, sizeof(b), ':'));
    EXPECT_EQ("", Utils::bytesToHexString(b, 0));

    struct HexCase
    {
        const char* text;
        size_t len;
        bool valid;
    };
    // The length must be even, above zero and covered by the text: "0A" with length 4 is refused.
    // Only the first len characters are judged, so "aBcDzz" passes with 4.
    const HexCase hexCases[] = {
        {"0A", 2, true}, {"0A", 4, false}, {"0G", 2, false}, {"ABC", 3, false},
        {"", 0, false},  {"aBcD", 4, true}, {"aBcDzz", 4, true},
    };
    for (const HexCase& c : hexCases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.valid, Utils::isValidHexString(c.text, c.len));
    }
    EXPECT_FALSE(Utils::isValidHexString(nullptr, 2));

    uint8_t out[8];
    // Refused input must return 0 and leave the buffer alone; the marker in out[0] shows this
    // after an odd digit count, a "0x" prefix, an empty text and a null pointer.
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(0u, Utils::hexStringToBytes("abc", out));
    EXPECT_EQ(0u, Utils::hexStringToBytes("0x12", out));
    EXPECT_EQ(0u, Utils::hexStringToBytes("", out));
    EXPECT_EQ(0u, Utils::hexStringToBytes(nullptr, out));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(5u, Utils::hexStringToBytes("007f80Ff0A", out));
    EXPECT_EQ(0, memcmp(b, out, sizeof(b)));
    EXPECT_EQ(0xEE, out[5]);
    // The length counts hex characters, not bytes, so 4 yields 2 bytes. The 0x80 expected in
    // out[2] is left over from the conversion before and proves that a third byte wasn't written.
    EXPECT_EQ(2u, Utils::hexToBytesConstrained("ABCDEF", 4, out));
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(0xCD, out[1]);
    EXPECT_EQ(0x80, out[2]);

    // The highest bit comes first: 0xA5 is 1010 0101.
    EXPECT_STREQ("10100101", Utils::byteBitsString(0xA5));
    const uint8_t bits[] = {0x01, 0x80};
    EXPECT_EQ("00000001 10000000", Utils::bufferBitsString(bits, sizeof(bits)));
    EXPECT_EQ("", Utils::bufferBitsString(b, 0));

    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); i++)
    {
        all[i] = static_cast<uint8_t>(i);
    }
    struct CrcCase
    {
        const char* name;
        std::vector<uint8_t> data;
        uint16_t crc;
    };
    // Empty input returns the start value 0xFFFF. Because that value isn't zero, leading zero
    // bytes count as well, and two of them give 0x1D0F.
    const CrcCase crcCases[] = {
        {"empty", {}, 0xFFFF},
        {"check value", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x29B1},
        {"one byte", {'A'}, 0xB915},
        {"two zeros", {0, 0}, 0x1D0F},
        {"word", {'S', 'o', 'n', 'v', 'e', 'k'}, 0x7473},
        {"all byte values", all, 0x3FBD},
    };
    for (const CrcCase& c : crcCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.crc, Utils::crc16(c.data.data(), c.data.size()));
    }
}

TEST(UtilsText, ByteBitsBufferBelongsToItsThread)
{
    // The pointer refers to storage that the function keeps for each thread. With one buffer for
    // all threads, the call in the other thread would turn this text into 00001111. The join makes
    // sure that call is over before the comparison.
    const char* mine = Utils::byteBitsString(0xF0);
    std::thread t([] { Utils::byteBitsString(0x0F); });
    t.join();
    EXPECT_STREQ("11110000", mine);
}

TEST(UtilsText, GuidTextsAgainstReferenceValues)
{
    struct GuidCase
    {
        const char* hex;
        const char* text;
    };
    // Bytes are written in memory order, without swapping the first three groups: 00 01 02 03
    // becomes 00010203. The first row would show a swap, the row of equal pairs only partly.
    const GuidCase cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "{00010203-0405-0607-0809-0a0b0c0d0e0f}"},
        {"abababababababababababababababab", "{abababab-abab-abab-abab-abababababab}"},
        {"00ff10ef7f80c3a5deadbeef01234567", "{00ff10ef-7f80-c3a5-dead-beef01234567}"},
    };
    for (const GuidCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint8_t bytes[16];
        ASSERT_EQ(16u, Utils::hexStringToBytes(c.hex, bytes));
        std::string text;
        EXPECT_TRUE(Utils::stringFromGuid(bytes, &text));
        EXPECT_EQ(c.text, text);

        uint8_t parsed[16];
        EXPECT_TRUE(Utils::guidFromString(c.text, parsed));
        EXPECT_EQ(0, memcmp(bytes, parsed, 16));
        // Skips the opening brace and takes 36 of the 38 characters, which leaves the bare form
        // that the parser accepts too.
        std::string bare(c.text + 1, 36);
        EXPECT_TRUE(Utils::guidFromString(bare.c_str(), parsed));
        EXPECT_EQ(0, memcmp(bytes, parsed, 16));
    }

    struct ParseCase
    {
        const char* name;
        const char* text;
        bool ok;
    };
    // Only 36 characters, or 38 with both braces, are accepted. The four separator places may hold
    // characters other than '-', but digits may not move: in "012345678-9ab" a '-' stands at index
    // 9, where a hex digit belongs.
    const ParseCase parses[] = {
        {"mixed case", "01234567-89ab-cdef-0123-456789ABCDEF", true},
        {"braced", "{01234567-89ab-cdef-0123-456789ABCDEF}", true},
        {"other separators", "01234567x89abycdefz0123_456789ABCDEF", true},
        {"37 characters", "01234567-89ab-cdef-0123-456789ABCDEF0", false},
        {"brace not closed", "{01234567-89ab-cdef-0123-456789ABCDEF0", false},
        {"38 without braces", "0001234567-89ab-cdef-0123-456789ABCDEF", false},
        {"non-hex digit", "0123456g-89ab-cdef-0123-456789ABCDEF", false},
        {"hex in separator place shifts nothing", "012345678-9ab-cdef-0123-456789ABCDEF", false},
        {"empty", "", false},
        {"null", nullptr, false},
    };
    for (const ParseCase& c : parses)
    {
        SCOPED_TRACE(c.name);
        _SonvekNodeId_t id;
        // The fill makes the id differ from the null id beforehand, so a refused text, a null
        // pointer included, has to clear it actively.
        memset(id.id, 0x55, sizeof(id.id));
        EXPECT_EQ(c.ok, Utils::nodeIdFromString(c.text, &id));
        EXPECT_EQ(!c.ok, Utils::isNullNodeId(&id));
    }

    _SonvekNodeId_t a, b;
    ASSERT_TRUE(Utils::nodeIdFromString("{00000000-0000-0000-0000-0000000000ff}", &a));
    ASSERT_TRUE(Utils::nodeIdFromString("{01000000-0000-0000-0000-000000000000}", &b));
    // The first byte decides. It is 00 in a and 01 in b, so a is smaller although its last byte is
    // ff.
    EXPECT_LT(Utils::compareNodeId(&a, &b), 0);
    EXPECT_GT(Utils::compareNodeId(&b, &a), 0);
    EXPECT_EQ(0, Utils::compareNodeId(&a, &a));
    std::string back;
    EXPECT_TRUE(Utils::stringFromNodeId(&a, &back));
    EXPECT_EQ("{00000000-0000-0000-0000-0000000000ff}", back);
}

TEST(UtilsText, UuidsAreFreshVersion4Texts)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++)
    {
        // Alternates between the two makers and puts both into one set, so their texts must differ
        // from each other as well.
        std::string u = (i % 2) ? Utils::makeUuidString() : Utils::makeRandomUuidString();
        ASSERT_EQ(38u, u.size());
        uint8_t bytes[16];
        ASSERT_TRUE(Utils::guidFromString(u.c_str(), bytes)) << u;
        std::string again;
        Utils::stringFromGuid(bytes, &again);
        EXPECT_EQ(u, again);
        // The high half of byte 6 holds the version, 4 for random UUIDs. The top two bits of byte
        // 8 hold the variant and must be 10.
        EXPECT_EQ(0x40, bytes[6] & 0xF0) << u;
        EXPECT_EQ(0x80, bytes[8] & 0xC0) << u;
        seen.insert(u);
    }
    EXPECT_EQ(50u, seen.size());
}

TEST(UtilsText, RandomBytesCoverTheWholeByteRange)
{
    std::vector<uint8_t> buf(64 * 1024);
    Utils::randomBytes(buf.data(), buf.size());
    std::vector<int> counts(256, 0);
    for (uint8_t v : buf)
    {
        counts[v]++;
    }
    // 256 expected per value; a stuck or truncated source misses values or piles them up.
    for (int v = 0; v < 256; v++)
    {
        // The spread around 256 is about 16, so both bounds lie more than nine standard deviations
        // away and a sound source practically never trips them.
        EXPECT_GT(counts[v], 100) << v;
        EXPECT_LT(counts[v], 450) << v;
    }
}

// Epoch seconds computed with Python's datetime.
TEST(UtilsText, Iso8601AgainstReferenceValues)
{
    struct Case
    {
        const char* text;
        int64_t epochSecs;
        int y, mo, d, h, mi, s;
    };
    // What follows the seconds has no effect in these rows: ".123Z" adds no milliseconds and
    // "+02:00" doesn't shift the time. The rows also cover a leap day, a time before 1970 and the
    // first of March in 2100, which is no leap year.
    const Case cases[] = {
        {"2020-02-29T12:00:00.123Z", 1582977600LL, 2020, 2, 29, 12, 0, 0},
        {"1999-12-31T23:59:59Z", 946684799LL, 1999, 12, 31, 23, 59, 59},
        {"2038-01-19T03:14:08+02:00", 2147483648LL, 2038, 1, 19, 3, 14, 8},
        {"2100-03-01T00:00:00", 4107542400LL, 2100, 3, 1, 0, 0, 0},
        {"1969-12-31T23:59:59", -1LL, 1969, 12, 31, 23, 59, 59},
        {"2024-07-04T09:08:07", 1720084087LL, 2024, 7, 4, 9, 8, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Timepoint_t tp;
        ASSERT_TRUE(Utils::timepointFromIso8601(c.text, &tp));
        // A time point counts microseconds, hence the factor of one million.
        EXPECT_EQ(c.epochSecs * 1000000, tp.time_since_epoch().count());
        EXPECT_EQ(tp, Utils::makeTimepoint(c.y, c.mo, c.d, c.h, c.mi, c.s));
    }

    struct Out
    {
        int64_t micros;
        const char* text;
    };
    // Times are rounded down to the whole second, not towards zero: -1 microsecond falls into the
    // last second of 1969. The milliseconds are written as 000 in each row, even for 999999
    // microseconds.
    const Out outs[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1700000000123456LL, "2023-11-14T22:13:20.000Z"},
        {-1, "1969-12-31T23:59:59.000Z"},
        {951825600000000LL, "2000-02-29T12:00:00.000Z"},
        {4102444800999999LL, "2100-01-01T00:00:00.000Z"},
    };
    for (const Out& o : outs)
    {
        SCOPED_TRACE(o.text);
        EXPECT_EQ(o.text, Utils::timepointStringIso8601(Timepoint_t(std::chrono::microseconds(o.micros))));
    }
}

TEST(UtilsText, Iso8601RefusesTextThatIsNotATime)
{
    // Fields need their full width, the exact separators and a real calendar value: 2021 has no 29
    // February, and hour 24 and minute 60 are out of range.
    const char* bad[] = {
        "", "2020-02-29", "2020-02-29 12:00:00", "2020/02/29T12:00:00", "20-02-29T12:00:00",
        "2021-02-29T12:00:00", "2020-13-01T00:00:00", "2020-01-01T24:00:00", "2020-01-01T00:60:00",
        "2020-00-10T00:00:00", "abcd-ef-ghTij:kl:mn",
    };
    // A refused text must leave the caller's time point as it was.
    const Timepoint_t sentinel(std::chrono::microseconds(42));
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        Timepoint_t tp = sentinel;
        EXPECT_FALSE(Utils::timepointFromIso8601(text, &tp));
        EXPECT_EQ(sentinel, tp);
    }
}

TEST(UtilsText, StopwatchStates)
{
    Utils::Stopwatch never;
    EXPECT_FALSE(never.isRunning());
    EXPECT_EQ(0.0, never.getElapsedNanos());

    Utils::Stopwatch sw;
    sw.start();
    EXPECT_TRUE(sw.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sw.stop();
    EXPECT_FALSE(sw.isRunning());
    double frozen = sw.getElapsedNanos();
    // sleep_for waits at least the time asked for, so 2 ms is a firm lower bound; an upper one
    // would depend on the machine's load.
    EXPECT_GE(frozen, 2e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(frozen, sw.getElapsedNanos());
    EXPECT_DOUBLE_EQ(frozen / 1e6, sw.getElapsedMs());
    // Stopping freezes the elapsed time only. The time since start keeps growing.
    EXPECT_GT(sw.getNanosSinceStart(), frozen);
    EXPECT_DOUBLE_EQ(1.5, Utils::Stopwatch::nanosAsMs(1500000));
}

// The advertiser's DNS messages without a socket: the prepared announcement byte for byte, the
// answers to the questions a listener asks, malformed datagrams and the settings at their edges.
#include "CapturingLogger.h"
#include "host/MdnsCodec.h"
#include "host/MdnsManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    // One answer as the sink received it. The bytes are a copy, so a test can still read them
    // after the call that produced them has returned.
    struct Captured
    {
        bool unicast;
        std::vector<uint8_t> bytes;
    };

    class RecordingSink : public IMdnsAnswerSink
    {
    public:
        void onMdnsAnswer(bool unicast, const uint8_t* data, size_t size) override
        {
            answers.push_back(Captured{unicast, std::vector<uint8_t>(data, data + size)});
        }
        std::vector<Captured> answers;
    };

    // Reads a big-endian 16-bit value without a bounds check, so the caller must know that at + 1
    // lies inside the message. The bytes 0x1D 0x13 give 0x1D * 256 + 0x13 = 7443.
    uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

    // Appends a dotted name as length-prefixed labels with a closing zero byte: "relay1.local."
    // becomes 6 relay1 5 local 0, 14 bytes. The final dot may be there or not, and the bytes are
    // the same. Label lengths are not checked, so a caller must keep each label at 63 bytes or
    // less; a larger length byte would not read as a plain label.
    void putName(std::vector<uint8_t>& out, const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size())
        {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                       dotted.begin() + static_cast<std::ptrdiff_t>(dot));
            // Steps over the dot. After a final dot, start equals the size and the loop ends
            // without writing an empty label; without one, start ends up one past the size, which
            // ends it too.
            start = dot + 1;
        }
        out.push_back(0);
    }

    // Builds a whole message with one question: a 12-byte header whose question count is 1, the
    // uncompressed name, then type and class. For the service name that is 12 + 21 + 4 = 37 bytes.
    // The default id is not zero, so a test can tell an answer that repeats the id from one that
    // sends 0.
    std::vector<uint8_t> query(uint16_t flags, const std::string& name, uint16_t type, uint16_t rclass,
                               uint16_t id = 0x1234)
    {
        std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
                                  static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 0};
        putName(q, name);
        q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(rclass >> 8),
                           static_cast<uint8_t>(rclass)});
        return q;
    }

    // One message of several questions: each name is written in full the first time and as a pointer
    // to that first writing when it comes again, as a compact hostile query would be.
    struct Question
    {
        std::string name;
        uint16_t type;
        uint16_t rclass;
    };

    std::vector<uint8_t> queryOf(const std::vector<Question>& questions, uint16_t id = 0x1234)
    {
        // The question count takes both of its header bytes, so it must match the number of
        // questions appended below, up to 65535.
        std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0,
                                  static_cast<uint8_t>(questions.size() >> 8), static_cast<uint8_t>(questions.size()),
                                  0, 0, 0, 0, 0, 0};
        // Pairs each name with the offset of its first length byte, counted from the start of the
        // message, because that is what a compression pointer holds.
        std::vector<std::pair<std::string, size_t>> written;
        for (const Question& question : questions)
        {
            // Only whole, identical names are shared. "relay1.local." and the service name both
            // end in "local", but each is still written out in full.
            auto at = std::find_if(written.begin(), written.end(),
                                   [&](const std::pair<std::string, size_t>& w) { return w.first == question.name; });
            if (at != written.end())
            {
                // A pointer is two bytes with the top two bits set and a 14-bit offset below them.
                // The first name always starts right after the header at 12, so a repeat of it is
                // 0xC0 0x0C, and that question costs 6 bytes in all.
                q.push_back(static_cast<uint8_t>(0xC0 | (at->second >> 8)));
                q.push_back(static_cast<uint8_t>(at->second));
            }
            else
            {
                // The offset has to be taken before putName appends, or the pointer would lead to
                // the end of the name instead of its first label.
                written.emplace_back(question.name, q.size());
                putName(q, question.name);
            }
            q.insert(q.end(), {static_cast<uint8_t>(question.type >> 8), static_cast<uint8_t>(question.type),
                               static_cast<uint8_t>(question.rclass >> 8), static_cast<uint8_t>(question.rclass)});
        }
        return q;
    }

    // One record read from an answer.
    struct Rr
    {
        std::string name;
        uint16_t type;
        uint16_t rclass;
        uint32_t ttl;
        // An offset into the message rather than a copy of the data, because a name inside the
        // data may point back to earlier bytes and can only be read with the whole message at
        // hand.
        size_t dataAt;
        uint16_t dataLength;
    };

    // Walks the message from the header to its last byte and appends each record to out, which it
    // does not clear. It returns false when a name cannot be read, when a record runs past the
    // end, or when bytes remain after the last record, so a true result also proves that the
    // counts in the header match the content.
    bool readRecords(const std::vector<uint8_t>& m, std::vector<Rr>& out)
    {
        mdns_header_t h = {};
        if (!mdns_header_read(m.data(), m.size(), h))
            return false;
        size_t off = MDNS_HEADER_SIZE;
        char text[300];
        size_t len = 0;
        for (int i = 0; i < h.questions; ++i)
        {
            if (!mdns_string_extract(m.data(), m.size(), off, text, sizeof(text), len))
                return false;
            // Extraction has moved off past the name; these four bytes are the question's type and
            // class.
            off += 4;
        }
        // The answer, authority and additional sections follow one another in the same format, so
        // one loop reads all three. Callers tell them apart by position and by the header counts.
        int total = h.answer_rrs + h.authority_rrs + h.additional_rrs;
        for (int i = 0; i < total; ++i)
        {
            Rr r;
            // The ten fixed bytes are type 2, class 2, TTL 4 and data length 2. They must be known
            // to be there before be16 reads them.
            if (!mdns_string_extract(m.data(), m.size(), off, text, sizeof(text), len) || off + 10 > m.size())
                return false;
            r.name.assign(text, len);
            r.type = be16(m, off);
            r.rclass = be16(m, off + 2);
            r.ttl = (static_cast<uint32_t>(be16(m, off + 4)) << 16) | be16(m, off + 6);
            r.dataLength = be16(m, off + 8);
            r.dataAt = off + 10;
            off += 10 + r.dataLength;
            // Checked before the record is stored, so that dataAt and dataLength of a stored
            // record stay inside the message and the tests can index with them.
            if (off > m.size())
                return false;
            out.push_back(r);
        }
        return off == m.size();
    }

    // An advertiser prepared without a socket, on the loopback interface.
    struct Prepared
    {
        // Sets everything except TXT entries and leaves constructBuffer to the test, since entries
        // have to be added before the buffer is built. The service name is left at its default,
        // which the tests expect to be "_kestrix._tcp.local.". On "lo" the advertised address is
        // 127.0.0.1.
        explicit Prepared(const char* host = "relay1", const char* intf = "lo", uint32_t ttl = 60)
        {
            m.setHostName(host);
            m.setServiceInterfaceName(intf);
            m.setServicePort(7443);
            m.setServiceTtl(ttl);
        }
        MdnsManager m;
    };
}  // namespace

TEST(MdnsCodec, ExampleAnnouncementIsWrittenByteForByte)
{
    // The expected message is 117 bytes, and its pointers depend on the name lengths. A host name
    // one byte longer would move the SRV target from 70 to 71, so the A record's owner would
    // become 0xC0 0x47, and the PTR and SRV data lengths would each grow by one.
    Prepared p;
    p.m.addTxtRecord("ver", "1.2.3");
    p.m.constructBuffer();
    const std::vector<uint8_t> expected = {
        0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03,
        // PTR at 12: the service name in full; class IN without cache-flush; TTL 60; data length 9
        8, '_', 'k', 'e', 's', 't', 'r', 'i', 'x', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
        0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x09,
        // target at 43: relay1, then a pointer to the service name at 12
        6, 'r', 'e', 'l', 'a', 'y', '1', 0xC0, 0x0C,
        // SRV at 52 owned by the instance name (43); 0, 0, 7443, target relay1 at 70 + pointer to "local" (26)
        0xC0, 0x2B, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x0F,
        0x00, 0x00, 0x00, 0x00, 0x1D, 0x13, 6, 'r', 'e', 'l', 'a', 'y', '1', 0xC0, 0x1A,
        // A owned by the SRV target (70)
        0xC0, 0x46, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 127, 0, 0, 1,
        // TXT owned by the instance name
        0xC0, 0x2B, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x0A,
        9, 'v', 'e', 'r', '=', '1', '.', '2', '.', '3'};
    std::vector<uint8_t> got(p.m.getAnnouncement(), p.m.getAnnouncement() + p.m.getAnnouncementSize());
    EXPECT_EQ(got, expected);
}

TEST(MdnsCodec, QuestionsAreAnsweredAsTheTableSays)
{
    Prepared p;
    p.m.addTxtRecord("ver", "1.2.3");
    // The second entry does not add a record: both entries travel as strings inside one TXT
    // record, so the service answer still has three additional records.
    p.m.addTxtRecord("domain", "alpha");
    p.m.constructBuffer();
    const std::string svc = "_kestrix._tcp.local.";
    const std::string inst = "relay1._kestrix._tcp.local.";
    const std::string host = "relay1.local.";
    const std::string enumeration = "_services._dns-sd._udp.local.";
    struct Case
    {
        const char* what;
        uint16_t flags;
        std::string name;
        uint16_t type;
        uint16_t rclass;
        bool answered;
        bool unicast;
        std::string answerName;
        // The type of the record that comes back, which can differ from the type asked: ANY (255)
        // for the service is answered with its PTR (12).
        uint16_t answerType;
        uint16_t additional;
    };
    const Case cases[] = {
        {"service PTR by multicast", 0, svc, 12, 1, true, false, svc, 12, 3},
        {"service PTR with the unicast bit", 0, svc, 12, 0x8001, true, true, svc, 12, 3},
        {"service ANY", 0, svc, 255, 1, true, false, svc, 12, 3},
        {"enumeration in a standard query", 0, enumeration, 12, 1, true, false, enumeration, 12, 0},
        {"enumeration with other flags", 0x0100, enumeration, 12, 1, false, false, "", 0, 0},
        {"instance SRV", 0, inst, 33, 1, true, false, inst, 33, 2},
        {"instance TXT", 0, inst, 16, 1, false, false, "", 0, 0},
        {"host A", 0, host, 1, 1, true, false, host, 1, 1},
        {"host AAAA", 0, host, 28, 1, false, false, "", 0, 0},
        {"upper-case service type", 0, "_KESTRIX._tcp.local.", 12, 1, false, false, "", 0, 0},
        {"class CH", 0, svc, 12, 3, false, false, "", 0, 0},
        {"unknown type", 0, svc, 99, 1, false, false, "", 0, 0},
    };
    // The table holds several questions with the same multicast answer, and each is answered,
    // because this form of the call takes neither a clock nor limits that would carry over from
    // one row to the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RecordingSink sink;
        std::vector<uint8_t> q = query(c.flags, c.name, c.type, c.rclass);
        mdns_datagram_handle(p.m.getService(), q.data(), q.size(), sink);
        // Unanswered rows leave the remaining columns empty, and there is no first answer to look
        // at, so the loop must go on before it indexes the list.
        if (!c.answered)
        {
            EXPECT_TRUE(sink.answers.empty());
            continue;
        }
        ASSERT_EQ(sink.answers.size(), 1u);
        const std::vector<uint8_t>& a = sink.answers[0].bytes;
        EXPECT_EQ(sink.answers[0].unicast, c.unicast);
        // A unicast answer repeats the query's id and its question. A multicast answer has id 0
        // and no question.
        EXPECT_EQ(be16(a, 0), c.unicast ? 0x1234 : 0);
        EXPECT_EQ(be16(a, 2), 0x8400);
        EXPECT_EQ(be16(a, 4), c.unicast ? 1 : 0);
        EXPECT_EQ(be16(a, 6), 1);
        EXPECT_EQ(be16(a, 10), c.additional);
        std::vector<Rr> rrs;
        ASSERT_TRUE(readRecords(a, rrs));
        ASSERT_EQ(rrs.size(), 1u + c.additional);
        EXPECT_EQ(rrs[0].name, c.answerName);
        EXPECT_EQ(rrs[0].type, c.answerType);
        for (size_t i = 0; i < rrs.size(); ++i)
        {
            // Answers carry plain class IN in every record, unlike the prepared announcement,
            // where SRV, A and TXT have the cache-flush bit (0x8001).
            EXPECT_EQ(rrs[i].rclass, 1) << "record " << i;
            // Only the answer record itself has its lifetime cut to 10 in a unicast reply; the
            // additional ones keep the configured 60. The unicast service PTR thus gives 10, 60,
            // 60, 60, and the multicast one gives 60 four times.
            EXPECT_EQ(rrs[i].ttl, (c.unicast && i == 0) ? 10u : 60u) << "record " << i;
        }
    }
}

TEST(MdnsCodec, AnswersCarryTheRecordsData)
{
    Prepared p;
    p.m.addTxtRecord("ver", "1.2.3");
    p.m.constructBuffer();
    RecordingSink sink;
    std::vector<uint8_t> q = query(0, "_kestrix._tcp.local.", 12, 0x8001);
    mdns_datagram_handle(p.m.getService(), q.data(), q.size(), sink);
    ASSERT_EQ(sink.answers.size(), 1u);
    const std::vector<uint8_t>& a = sink.answers[0].bytes;
    std::vector<Rr> rrs;
    ASSERT_TRUE(readRecords(a, rrs));
    ASSERT_EQ(rrs.size(), 4u);
    // The question comes back with the cache-flush class.
    EXPECT_EQ(be16(a, MDNS_HEADER_SIZE + q.size() - MDNS_HEADER_SIZE - 2), 0x8001);
    // The PTR data is itself a name and may end in a pointer, so it is extracted from the whole
    // message starting at dataAt. A copy is used because extraction moves the offset.
    size_t off = rrs[0].dataAt;
    char text[300];
    size_t len = 0;
    ASSERT_TRUE(mdns_string_extract(a.data(), a.size(), off, text, sizeof(text), len));
    EXPECT_EQ(std::string(text, len), "relay1._kestrix._tcp.local.");
    EXPECT_EQ(rrs[1].type, 33);
    // SRV data begins with priority and weight, two bytes each, so the port is at + 4.
    EXPECT_EQ(be16(a, rrs[1].dataAt + 4), 7443);
    EXPECT_EQ(rrs[2].type, 1);
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + rrs[2].dataAt, a.begin() + rrs[2].dataAt + 4),
              (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(rrs[3].type, 16);
    // TXT data is a run of length-prefixed strings. With a single entry, skipping one length byte
    // leaves exactly its text: data length 10, text of 9 bytes.
    EXPECT_EQ(std::string(a.begin() + rrs[3].dataAt + 1, a.begin() + rrs[3].dataAt + rrs[3].dataLength), "ver=1.2.3");
}

TEST(MdnsCodec, MalformedDatagramsAreDroppedAndTheNextQueryIsAnswered)
{
    Prepared p;
    p.m.constructBuffer();
    const std::vector<uint8_t> good = query(0, "_kestrix._tcp.local.", 12, 1);
    // The name at offset 12 is a pointer to offset 12, that is, to itself; following it without a
    // limit would never end.
    std::vector<uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 12, 0, 1};
    // The 65 one-letter labels take only 65 * 2 + 1 = 131 bytes, well under the 255 that DNS
    // allows for a name, so it is the number of labels that gets this one refused, not its length.
    std::vector<uint8_t> labels65 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 65; ++i)
        labels65.insert(labels65.end(), {1, 'a'});
    labels65.insert(labels65.end(), {0, 0, 12, 0, 1});
    // The first question here is whole and would be answered on its own. Expecting no answer shows
    // that the questions must all be readable before any is answered.
    std::vector<uint8_t> countsPast = good;
    countsPast[5] = 2;      // a second question that is not there
    std::vector<uint8_t> recordsPast = good;
    recordsPast[7] = 9;     // answers that are not there: the question itself is whole
    // The label claims 20 bytes, but only three follow.
    std::vector<uint8_t> runsPast = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 20, 'a', 'b', 'c'};
    // 0xC3 0xFF points to offset 0x3FF = 1023 in a message of 18 bytes.
    std::vector<uint8_t> pointerOut = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC3, 0xFF, 0, 12, 0, 1};
    // Of the four bytes for type and class one is left, so the name can be read but not the
    // question.
    std::vector<uint8_t> noTypeClass = good;
    noTypeClass.resize(good.size() - 3);
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t answers;
    };
    const Case cases[] = {
        {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 11), 0},
        {"a pointer loop", loop, 0},
        {"65 labels", labels65, 0},
        {"question count past the end", countsPast, 0},
        {"record counts past the end (the whole question is answered)", recordsPast, 1},
        {"a name running past the datagram", runsPast, 0},
        {"a pointer out of the datagram", pointerOut, 0},
        {"type and class cut off", noTypeClass, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RecordingSink bad;
        // A copy of exactly the datagram's size, so that ASan sees any read past it.
        std::vector<uint8_t> exact(c.bytes);
        mdns_datagram_handle(p.m.getService(), exact.data(), exact.size(), bad);
        EXPECT_EQ(bad.answers.size(), c.answers);
        // The same service object goes through all the rows, so this shows that a dropped datagram
        // leaves nothing behind that would spoil the next one.
        RecordingSink next;
        mdns_datagram_handle(p.m.getService(), good.data(), good.size(), next);
        EXPECT_EQ(next.answers.size(), 1u);
    }
}

TEST(MdnsCodec, NameEncodingRefusesWhatDoesNotFitAndReusesTheTable)
{
    // The table wraps after 16 name parts: the 17th replaces the oldest, and nothing points to it.
    uint8_t buffer[512];
    size_t pos = 0;
    mdns_string_table_t table = {};
    std::string many;
    // Each part is one letter and takes two bytes, so part i starts at 2 * i and the 17th, "q", at
    // 32.
    for (int i = 0; i < 17; ++i)
        many += std::string(1, static_cast<char>('a' + i)) + ".";
    ASSERT_TRUE(mdns_string_write(buffer, sizeof(buffer), pos, mdns_string_make(many.c_str(), many.size()), &table));
    EXPECT_EQ(table.count, 16u);
    EXPECT_EQ(table.next, 1u);
    EXPECT_EQ(table.offset[0], 32u);    // the 17th label "q" took the first slot
    size_t before = pos;
    // The table finds "q" at 32, so the whole name becomes the pointer 0xC0 0x20. No zero byte
    // follows, since the pointer leads to a name that already has one.
    ASSERT_TRUE(mdns_string_write(buffer, sizeof(buffer), pos, mdns_string_make("q", 1), &table));
    EXPECT_EQ(pos - before, 2u);
    EXPECT_EQ(buffer[before], 0xC0);
    EXPECT_EQ(buffer[before + 1], 32);

    // A label needs its bytes plus room to spare; a pointer needs two bytes.
    for (size_t capacity = 0; capacity < 8; ++capacity)
    {
        SCOPED_TRACE(capacity);
        uint8_t small[8];
        size_t at = 0;
        // "local." needs 1 + 5 + 1 = 7 bytes, so 7 is the first capacity that succeeds. Without a
        // table the name is written in full, which keeps the size independent of earlier names.
        bool ok = mdns_string_write(small, capacity, at, mdns_string_make("local.", 6), nullptr);
        EXPECT_EQ(ok, capacity >= 7);
        if (ok)
        {
            EXPECT_EQ(at, 7u);
        }
    }
}

TEST(MdnsCodec, SettingsAtTheirEdges)
{
    {
        SCOPED_TRACE("a host name with dots");
        // Only the part before the first dot is used, both as the instance label and as the host
        // under "local.".
        Prepared p("relay1.example.org");
        p.m.constructBuffer();
        const service_t& s = p.m.getService();
        EXPECT_EQ(std::string(s.service_instance.str, s.service_instance.length), "relay1._kestrix._tcp.local.");
        EXPECT_EQ(std::string(s.hostname_qualified.str, s.hostname_qualified.length), "relay1.local.");
    }
    {
        SCOPED_TRACE("an interface without IPv4");
        // With no address to give, the A record is left out and the announcement shrinks to PTR,
        // SRV and TXT. A question for the host's address then gets no answer at all, rather than
        // one without an address.
        Prepared p("relay1", "nosuch0");
        p.m.addTxtRecord("ver", "1");
        p.m.constructBuffer();
        std::vector<uint8_t> a(p.m.getAnnouncement(), p.m.getAnnouncement() + p.m.getAnnouncementSize());
        std::vector<Rr> rrs;
        ASSERT_TRUE(readRecords(a, rrs));
        ASSERT_EQ(rrs.size(), 3u);
        EXPECT_EQ(rrs[1].type, 33);
        EXPECT_EQ(rrs[2].type, 16);
        RecordingSink sink;
        std::vector<uint8_t> q = query(0, "relay1.local.", 1, 1);
        mdns_datagram_handle(p.m.getService(), q.data(), q.size(), sink);
        EXPECT_TRUE(sink.answers.empty());
    }
    {
        SCOPED_TRACE("20 CA certificates");
        // The logger is created before the calls whose warnings are counted further down.
        CapturingLogger log(ILogger::warning);
        Prepared p;
        p.m.addTxtRecord("ver", "1.2.3");
        const std::string fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:";
        // Together with "ver" and "domain" this makes 22 entries for 16 places. The six that go
        // are the last of the repeated "cfsha1" values, 24 to 29: "ver" keeps slot 0, the values
        // ending in 10 to 23 fill slots 1 to 14, and "domain" gets slot 15 although it was added
        // last.
        for (int i = 0; i < 20; ++i)
            p.m.addTxtRecord("cfsha1", (fp + std::to_string(10 + i)).c_str());
        p.m.addTxtRecord("domain", "alpha.example");
        p.m.constructBuffer();
        ASSERT_GT(p.m.getAnnouncementSize(), 0u);
        EXPECT_LE(p.m.getAnnouncementSize(), 2048u);
        const service_t& s = p.m.getService();
        ASSERT_EQ(s.txt_record_count, 16u);
        EXPECT_EQ(std::string(s.txt_record[0].data.txt.key.str), "ver");
        EXPECT_EQ(std::string(s.txt_record[15].data.txt.key.str), "domain");
        EXPECT_EQ(std::string(s.txt_record[14].data.txt.value.str), fp + "23");
        EXPECT_EQ(log.count("6 TXT entries left out of the mdns announcement"), 1u);
    }
    {
        SCOPED_TRACE("one entry too long for a TXT string costs no other");
        CapturingLogger log(ILogger::warning);
        Prepared p;
        // With "domain=" in front this entry is 307 bytes. A TXT string has a one-byte length and
        // so cannot hold more than 255.
        const std::string longDomain(300, 'd');
        p.m.addTxtRecord("ver", "0.1.0");
        p.m.addTxtRecord("cfsha1", "AB:CD");
        p.m.addTxtRecord("cfsha1", "EF:01");
        p.m.addTxtRecord("domain", longDomain.c_str());
        p.m.addTxtRecord("domain", "beta.example");
        p.m.constructBuffer();
        const service_t& s = p.m.getService();
        std::vector<std::string> kept;
        for (size_t i = 0; i < s.txt_record_count; ++i)
            kept.push_back(std::string(s.txt_record[i].data.txt.key.str, s.txt_record[i].data.txt.key.length) + "=" +
                           std::string(s.txt_record[i].data.txt.value.str, s.txt_record[i].data.txt.value.length));
        // The entry is dropped whole, not shortened, and the others keep their order. A later
        // entry with the same key is still taken.
        EXPECT_EQ(kept, (std::vector<std::string>{"ver=0.1.0", "cfsha1=AB:CD", "cfsha1=EF:01", "domain=beta.example"}));
        EXPECT_GT(p.m.getAnnouncementSize(), 0u);
        EXPECT_EQ(log.count("TXT entry domain=dddd"), 1u);
        EXPECT_EQ(log.count("of 307 bytes left out of the mdns announcement: an entry holds at most 255 bytes"), 1u);
        EXPECT_EQ(log.count("at most 16 entries"), 0u);
    }
    {
        SCOPED_TRACE("a service name without its final dot");
        Prepared p;
        p.m.setServiceName("_kestrix._tcp.local");
        p.m.constructBuffer();
        // The questions use the dotted form. Both the service name and the instance name derived
        // from it must match, so the missing dot has to be made up for before the two are
        // compared.
        for (const auto& q : {query(0, "_kestrix._tcp.local.", 12, 1), query(0, "relay1._kestrix._tcp.local.", 33, 1)})
        {
            RecordingSink sink;
            mdns_datagram_handle(p.m.getService(), q.data(), q.size(), sink);
            EXPECT_EQ(sink.answers.size(), 1u);
        }
    }
    {
        SCOPED_TRACE("a lifetime of 0 is the default lifetime, in the announcement as in the answers");
        CapturingLogger log(ILogger::warning);
        Prepared p("relay1", "lo", 0);
        p.m.constructBuffer();
        EXPECT_EQ(log.count("advertising.ttl of 0 or less"), 1u);
        std::vector<uint8_t> announced(p.m.getAnnouncement(), p.m.getAnnouncement() + p.m.getAnnouncementSize());
        std::vector<Rr> announcedRrs;
        ASSERT_TRUE(readRecords(announced, announcedRrs));
        // In mDNS a record with a lifetime of 0 tells listeners that the service is going away, so
        // a 0 must not reach any record of the announcement.
        for (const Rr& r : announcedRrs)
            EXPECT_EQ(r.ttl, 60u) << "announced record of type " << r.type;
        RecordingSink sink;
        std::vector<uint8_t> q = query(0, "_kestrix._tcp.local.", 12, 1);
        mdns_datagram_handle(p.m.getService(), q.data(), q.size(), sink);
        ASSERT_EQ(sink.answers.size(), 1u);
        std::vector<Rr> rrs;
        ASSERT_TRUE(readRecords(sink.answers[0].bytes, rrs));
        EXPECT_EQ(rrs[0].ttl, 60u);
    }
}

TEST(MdnsCodec, OnlySendersOnTheInterfaceSubnetAreAnswered)
{
    Prepared p;
    p.m.constructBuffer();
    // Builds the sender address as a socket call would deliver it. The storage is zeroed first, so
    // port and padding hold no stray values.
    auto v4 = [](const char* text) {
        sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin->sin_addr);
        return ss;
    };
    EXPECT_TRUE(p.m.isSenderOnLink(v4("127.0.0.1"), sizeof(sockaddr_in)));
    EXPECT_TRUE(p.m.isSenderOnLink(v4("127.200.3.4"), sizeof(sockaddr_in)));
    EXPECT_FALSE(p.m.isSenderOnLink(v4("192.0.2.7"), sizeof(sockaddr_in)));
    EXPECT_FALSE(p.m.isSenderOnLink(v4("127.0.0.1"), 0));
    sockaddr_storage v6 = {};
    v6.ss_family = AF_INET6;
    EXPECT_FALSE(p.m.isSenderOnLink(v6, sizeof(sockaddr_in6)));
}

// A hostile host on the link asks one question 240 times in one compact datagram (1,471 bytes), by
// unicast or by multicast, and again: one answer per message and way, and the same multicast answer
// at most once a second.
TEST(MdnsCodec, RepeatedQuestionsGetOneAnswerAndMulticastOneASecond)
{
    Prepared p;
    p.m.addTxtRecord("ver", "1.2.3");
    p.m.addTxtRecord("cfsha1", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
    p.m.constructBuffer();
    auto repeated = [](uint16_t rclass) {
        return queryOf(std::vector<Question>(240, Question{"_kestrix._tcp.local.", 12, rclass}));
    };
    // The header takes 12 bytes, the first question 25 and the other 239 six each: 12 + 25 + 1434
    // = 1471. One more question would exceed the 1472 bytes of UDP payload that fit an IPv4 packet
    // of 1500.
    ASSERT_EQ(repeated(1).size(), 1471u);
    struct Step
    {
        const char* what;
        std::vector<uint8_t> query;
        uint64_t nowMs;
        size_t unicastAnswers;
        size_t multicastAnswers;
    };
    // The steps share one set of limits, so their order and times matter. The multicast answer at
    // 5000 holds back the one at 5999, 999 ms later, but not the one at 6000. PTR and ANY for the
    // service lead to the same answer, so four questions give one reply each way. In the last step
    // SRV and A go out at 8000 although the service answer has just been sent, since the second is
    // counted per answer.
    const Step steps[] = {
        {"240 unicast questions", repeated(0x8001), 5000, 1, 0},
        {"240 unicast questions again at once: unicast is not held to the second", repeated(0x8001), 5000, 1, 0},
        {"240 multicast questions", repeated(1), 5000, 0, 1},
        {"the same within the second", repeated(1), 5999, 0, 0},
        {"the same a second after the answer", repeated(1), 6000, 0, 1},
        {"PTR and ANY for the service, both ways", queryOf({{"_kestrix._tcp.local.", 12, 1}, {"_kestrix._tcp.local.", 255, 1},
                                                        {"_kestrix._tcp.local.", 12, 0x8001}, {"_kestrix._tcp.local.", 255, 0x8001}}),
         8000, 1, 1},
        {"other names are answers of their own", queryOf({{"relay1._kestrix._tcp.local.", 33, 1}, {"relay1.local.", 1, 1},
                                                          {"relay1._kestrix._tcp.local.", 33, 1}}),
         8000, 0, 2},
    };
    // Must start zeroed and live outside the loop: it carries the times of the last multicast
    // answers and the counters from step to step.
    mdns_answer_limits_t limits = {};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        RecordingSink sink;
        mdns_datagram_handle(p.m.getService(), step.query.data(), step.query.size(), step.nowMs, limits, sink);
        size_t unicast = std::count_if(sink.answers.begin(), sink.answers.end(), [](const Captured& c) { return c.unicast; });
        EXPECT_EQ(unicast, step.unicastAnswers);
        EXPECT_EQ(sink.answers.size() - unicast, step.multicastAnswers);
    }
    // Five steps repeat one question 239 times, the sixth has two repeats and the seventh one:
    // 1195 + 2 + 1 = 1198. The step at 5999 counts 239 repeats too, although its first question
    // got no answer, which leaves just that first one for rateLimited.
    EXPECT_EQ(limits.repeatedQuestions, 5u * 239u + 2u + 1u);
    EXPECT_EQ(limits.rateLimited, 1u);
    EXPECT_EQ(limits.overBudget, 0u);
}

// Every name asked both ways in one message, with TXT entries that make each answer large: what goes
// out in answer to the one query fits one response datagram, in the order the questions came.
TEST(MdnsCodec, TheAnswersToOneQueryFitOneResponseDatagram)
{
    Prepared p;
    p.m.addTxtRecord("ver", "1.2.3");
    const std::string fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:0";
    for (int i = 0; i < 4; ++i)
        p.m.addTxtRecord("cfsha1", (fp + std::to_string(i)).c_str());
    p.m.constructBuffer();
    std::vector<Question> all;
    // All four names are asked by unicast first and then by multicast, eight questions in all. No
    // two share both name and way, so none is a repeat.
    for (uint16_t rclass : {0x8001, 1})
    {
        all.push_back({"_kestrix._tcp.local.", 12, rclass});
        all.push_back({"relay1._kestrix._tcp.local.", 33, rclass});
        all.push_back({"relay1.local.", 1, rclass});
        all.push_back({"_services._dns-sd._udp.local.", 12, rclass});
    }
    std::vector<uint8_t> q = queryOf(all);
    mdns_answer_limits_t limits = {};
    RecordingSink sink;
    mdns_datagram_handle(p.m.getService(), q.data(), q.size(), 1000, limits, sink);
    size_t total = 0;
    for (const Captured& c : sink.answers)
        total += c.bytes.size();
    // The limit applies to the sum of all answers to the query, not to each one separately.
    EXPECT_LE(total, MDNS_ANSWER_CAPACITY);
    ASSERT_GE(sink.answers.size(), 2u);
    EXPECT_GT(limits.overBudget, 0u);
    // Each question was either answered or counted as over the budget, so none was lost to the
    // repeat check or the once-a-second rule.
    EXPECT_EQ(sink.answers.size() + limits.overBudget, all.size());
    // The first question's answer went out first.
    std::vector<Rr> rrs;
    ASSERT_TRUE(readRecords(sink.answers[0].bytes, rrs));
    EXPECT_TRUE(sink.answers[0].unicast);
    EXPECT_EQ(rrs[0].type, 12);
}

/*
 * Checks the capture files PCapper writes, partly from their size and raw bytes and partly through
 * capinfos and tshark, so that the layout is also judged by readers that share no code with the
 * writer. A test opens a capture in its own temporary directory, writes records and then inspects
 * the file, sometimes while the capture is still open. The expected sizes rest on one sum: 24
 * bytes of file header, then for each record 58 bytes of headers plus its payload. Those 58 are 16
 * for the record header, 14 for Ethernet, 20 for IPv4 and 8 for UDP.
 */
#include "PCapper.h"

#include "NetTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
class PCapperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so this has to be a writable array; the assignment
        // copies the result before the array goes out of scope.
        char tmpl[] = "/tmp/sv-pcap-XXXXXX";
        _dir = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + _dir).c_str()); }

    std::string path(const char* name) { return _dir + "/" + name; }

    std::string _dir;
};

// Gives -1 for a file that cannot be examined, so a missing file differs from an empty one. Tests
// that call this before close() rely on the written records having reached the file by then.
long fileSize(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::vector<uint8_t> fileBytes(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A final newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none, so the
// size can serve as a count of tshark's output rows.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// Used as a temporary in a writeRecord() call, the vector lives until that statement ends, so the
// pointer passed is good for the call alone.
std::vector<uint8_t> filled(size_t n, uint8_t v)
{
    return std::vector<uint8_t>(n, v);
}

// capinfos' machine-readable table: a header row and a value row, comma separated.
std::string capinfo(const std::string& file, const std::string& column)
{
    auto rows = lines(commandOutput("capinfos -T -m -c -E -l " + file + " 2>&1"));
    if (rows.size() < 2)
        return "(no output)";
    auto split = [](const std::string& row) {
        std::vector<std::string> cells;
        std::istringstream in(row);
        std::string c;
        while (std::getline(in, c, ','))
            cells.push_back(c);
        return cells;
    };
    auto names = split(rows[0]);
    auto values = split(rows[1]);
    // Cells are found by heading, not position, so the order of capinfos' columns does not matter;
    // the shorter row bounds the search.
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        if (names[i] == column)
            return values[i];
    return "(missing " + column + ")";
}

// When capinfo() returns one of its bracketed messages, stoi() throws, and the test fails instead
// of going on with a made-up count.
int recordCount(const std::string& file)
{
    return std::stoi(capinfo(file, "Number of packets"));
}
}

TEST_F(PCapperTest, RecordsOpenInIndependentTools)
{
    std::string file = path("tx.pcap");
    PCapper cap;
    ASSERT_TRUE(cap.open(file.c_str(), true, 0));

    // An RTP packet: version 2, payload type 0, sequence 4660, timestamp 160, SSRC 0x11223344.
    std::vector<uint8_t> rtp = {0x80, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0xa0, 0x11, 0x22, 0x33, 0x44};
    // The 12 header bytes stay in front and 160 payload bytes follow, 172 in all.
    rtp.resize(12 + 160, 0xd5);
    cap.writeRecord(filled(100, 0x5a).data(), 100);
    cap.writeRecord(rtp.data(), static_cast<uint32_t>(rtp.size()));
    cap.writeRecord(filled(1, 0x01).data(), 1);
    cap.close();

    EXPECT_EQ(24 + 158 + (58 + 172) + 59, fileSize(file));
    EXPECT_EQ("3", capinfo(file, "Number of packets"));
    EXPECT_EQ("ether", capinfo(file, "File encapsulation"));
    EXPECT_EQ("2097152", capinfo(file, "Packet size limit"));

    // The lengths are nested: the frame is the payload plus 42, the IP length plus 28, the UDP
    // length plus 8. For 100 bytes that gives 142, 128 and 108. Dropping stderr keeps tshark's
    // warnings out of the row count.
    auto frames = lines(commandOutput("tshark -r " + file +
                                      " -T fields -E separator=, -e frame.len -e ip.len -e ip.ttl -e ip.proto "
                                      "-e udp.srcport -e udp.dstport -e udp.length 2>/dev/null"));
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ("142,128,63,17,998,999,108", frames[0]);
    EXPECT_EQ("214,200,63,17,998,999,180", frames[1]);
    EXPECT_EQ("43,29,63,17,998,999,9", frames[2]);

    // Port 999 is forced to decode as RTP, and the filter then picks the real packet by the top
    // two bits of its first byte: 0x80 gives version 2, while the fillers 0x5a and 0x01 give 1 and
    // 0.
    auto decoded = lines(commandOutput("tshark -r " + file +
                                       " -d udp.port==999,rtp -Y rtp.version==2 -T fields -E separator=, -e rtp.version "
                                       "-e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc 2>/dev/null"));
    ASSERT_EQ(1u, decoded.size());
    EXPECT_EQ("2,0,4660,160,0x11223344", decoded[0]);
}

TEST_F(PCapperTest, HeadersAreLaidOutByteForByte)
{
    std::string file = path("rx.pcap");
    PCapper cap;
    ASSERT_TRUE(cap.open(file.c_str(), true, 0));
    cap.writeRecord(filled(100, 0xab).data(), 100);
    cap.close();

    auto b = fileBytes(file);
    ASSERT_EQ(24u + 158u, b.size());
    const std::vector<uint8_t> globalHeader = {
        0xd4, 0xc3, 0xb2, 0xa1,     // magic, native (little-endian) order
        0x02, 0x00, 0x04, 0x00,     // version 2.4
        0, 0, 0, 0, 0, 0, 0, 0,     // time zone, accuracy
        0x00, 0x00, 0x20, 0x00,     // snap length 0x200000
        0x01, 0x00, 0x00, 0x00,     // Ethernet
    };
    EXPECT_EQ(globalHeader, std::vector<uint8_t>(b.begin(), b.begin() + 24));
    // Byte order changes within a record: the two lengths are little-endian like the file header,
    // so 142 leads with its low byte, while the network headers are big-endian, so 998 is 0x03
    // 0xe6.
    const std::vector<uint8_t> afterTimestamp = {
        142, 0, 0, 0, 142, 0, 0, 0,             // captured and original length
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // MAC addresses
        0x08, 0x00,                             // IPv4
        0x45, 0x00, 0x00, 128,                  // version/length, DSCP, total length
        0, 0, 0, 0,                             // id, flags
        63, 17, 0, 0,                           // TTL, UDP, no checksum
        0, 0, 0, 0, 0, 0, 0, 0,                 // addresses
        0x03, 0xe6, 0x03, 0xe7,                 // ports 998, 999
        0x00, 108, 0, 0,                        // UDP length, no checksum
    };
    // The first 8 bytes of the record header are the time of capture, which differs from run to
    // run, so the comparison covers the remaining 50 of the 58.
    EXPECT_EQ(afterTimestamp, std::vector<uint8_t>(b.begin() + 24 + 8, b.begin() + 24 + 58));
    EXPECT_EQ(filled(100, 0xab), std::vector<uint8_t>(b.begin() + 24 + 58, b.end()));
}

TEST_F(PCapperTest, RollsOverAtTheLimit)
{
    const uint32_t record = 100000;            // 100058 bytes in the file
    auto data = filled(record, 0x42);
    struct Case
    {
        const char* name;
        uint32_t maxMb;
        int records;
        long expectedSize;
    };
    // A megabyte counts as 1000000 bytes here: nine records take 900522, and a tenth would make
    // 1000580, which a limit of 1048576 would still admit. In 32 bits, 4295000000 would wrap to
    // 32704, less than a single record, and the last case would roll over at each write.
    const Case cases[] = {
        {"no limit never rolls over", 0, 11, 24 + 11 * 100058L},
        {"nine records fit into 1 MB", 1, 9, 24 + 9 * 100058L},
        {"the tenth starts a fresh file", 1, 10, 24 + 100058L},
        {"and the next ones fill it again", 1, 12, 24 + 3 * 100058L},
        {"4295 MB does not wrap around 32 bits", 4295, 11, 24 + 11 * 100058L},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the expected sizes also need open() to discard what the
        // previous case left there.
        std::string file = path("roll.pcap");
        PCapper cap;
        ASSERT_TRUE(cap.open(file.c_str(), true, c.maxMb));
        for (int i = 0; i < c.records; i++)
            cap.writeRecord(data.data(), record);
        cap.close();
        EXPECT_EQ(c.expectedSize, fileSize(file));
        EXPECT_EQ(static_cast<int>((c.expectedSize - 24) / 100058), recordCount(file));
    }
}

TEST_F(PCapperTest, EmptyRecordsWriteNothingButCanRollOver)
{
    std::string file = path("empty.pcap");
    PCapper cap;
    ASSERT_TRUE(cap.open(file.c_str(), true, 1));
    cap.writeRecord(nullptr, 10);
    EXPECT_EQ(24, fileSize(file));
    auto big = filled(100000, 1);
    for (int i = 0; i < 9; i++)
        cap.writeRecord(big.data(), 100000);
    auto fill = filled(99400, 2);                // records now take 999980 bytes
    cap.writeRecord(fill.data(), 99400);
    // The file is now 1000004 bytes long and has still not rolled over: the limit is held against
    // the records' 999980 bytes, without the 24 of the file header.
    EXPECT_EQ(24 + 9 * 100058L + 99458, fileSize(file));

    cap.writeRecord(big.data(), 0);              // 58 more would pass the limit
    // The empty record triggered the rollover, since 999980 + 58 is 1000038, but left no record of
    // its own, just the new file's header.
    EXPECT_EQ(24, fileSize(file));
    cap.writeRecord(filled(5, 3).data(), 5);
    cap.close();
    EXPECT_EQ(1, recordCount(file));

    // A record larger than the limit sits alone in a fresh file.
    PCapper huge;
    ASSERT_TRUE(huge.open(file.c_str(), true, 1));
    huge.writeRecord(filled(10, 4).data(), 10);
    auto oversized = filled(1500000, 5);
    huge.writeRecord(oversized.data(), 1500000);
    // The first record's 68 bytes are gone: the big one rolled the file over and was then written
    // whole, although it exceeds the limit by itself.
    EXPECT_EQ(24 + 1500058L, fileSize(file));
    huge.close();
}

TEST_F(PCapperTest, ReopeningClosesTheOldFileAndBadPathsFail)
{
    // Taken once, in the first pass with one capture open, and compared in both passes, so a
    // descriptor left behind by reopening or by the first pass's close() shows up. Each count
    // includes the directory's dot entries and its own descriptor, which cancel out.
    int fdsBefore = 0;
    for (int pass = 0; pass < 2; pass++)
    {
        PCapper cap;
        std::string a = path("a.pcap");
        std::string b = path("b.pcap");
        ASSERT_TRUE(cap.open(a.c_str(), true, 0));
        cap.writeRecord(filled(20, 1).data(), 20);
        if (pass == 0)
        {
            DIR* d = opendir("/proc/self/fd");
            while (readdir(d) != nullptr)
                fdsBefore++;
            closedir(d);
        }
        ASSERT_TRUE(cap.open(b.c_str(), true, 0));
        int fdsAfter = 0;
        DIR* d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr)
            fdsAfter++;
        closedir(d);
        EXPECT_EQ(fdsBefore, fdsAfter);
        cap.writeRecord(filled(30, 2).data(), 30);
        // The capture has moved on to the second file without a close() in between, so a complete
        // first file shows that open() finished it.
        EXPECT_EQ(1, recordCount(a));
        EXPECT_EQ(24 + 78, fileSize(a));
        cap.close();
        EXPECT_EQ(1, recordCount(b));
    }

    PCapper bad;
    EXPECT_FALSE(bad.open(path("missing/dir/x.pcap").c_str(), true, 0));
    // After a failed open() there is no file to write to, and the call must simply return;
    // reaching the next line is the check.
    bad.writeRecord(filled(10, 1).data(), 10);
    EXPECT_FALSE(bad.open(path("none.pcap").c_str(), false, 0));
}

TEST_F(PCapperTest, ConcurrentWritersNeverInterleaveRecords)
{
    std::string file = path("rx.pcap");
    PCapper cap;
    ASSERT_TRUE(cap.open(file.c_str(), true, 0));
    const int threads = 4;
    const int perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
    {
        writers.emplace_back([&cap, t] {
            for (int i = 0; i < perThread; i++)
            {
                char text[128];
                // The dots vary the text from 20 to 69 bytes, so records of unequal length compete
                // for the file and a mixed-up one would not parse cleanly.
                int n = snprintf(text, sizeof(text), "writer %d record %03d %s", t, i, std::string(i % 50, '.').c_str());
                cap.writeRecord(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
            }
        });
    }
    for (auto& w : writers)
        w.join();
    cap.close();

    auto payloads = lines(commandOutput("tshark -r " + file + " -T fields -e data.data 2>/dev/null"));
    ASSERT_EQ(static_cast<size_t>(threads * perThread), payloads.size());
    std::set<std::string> seen;
    for (const auto& hex : payloads)
    {
        std::string h = hex;
        // With the colons gone, "77:72" and "7772" both decode to "wr", whichever way tshark
        // prints the bytes.
        h.erase(std::remove(h.begin(), h.end(), ':'), h.end());
        std::string text;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            text += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        ASSERT_EQ(0u, text.find("writer ")) << text;
        // The thread and record numbers end within the first 19 characters, so these prefixes
        // differ for all 800 records, and a lost or doubled one makes the set smaller.
        seen.insert(text.substr(0, 22));
    }
    EXPECT_EQ(static_cast<size_t>(threads * perThread), seen.size());
}

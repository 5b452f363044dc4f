#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Writes datagrams into a classic pcap capture file, each behind a made-up Ethernet II, IPv4 and
// UDP header (ports 998 to 999), so ordinary analysers show the payload bytes exactly. When the
// next record would take the records past the size limit, the file starts again from empty.
// Records may come from several threads at once (one receive capper serves several readers).
class PCapper
{
public:
#pragma pack(push, 1)
    typedef struct
    {
        uint32_t _magic;
        uint16_t _majorVersion;
        uint16_t _minorVersion;
        uint32_t _reserved1;
        uint32_t _reserved2;
        uint32_t _snapLen;
        uint32_t _linkType;
    } Header_t;

    typedef struct
    {
        uint32_t _tsSecs;
        uint32_t _tsMicros;
        uint32_t _capturedLen;
        uint32_t _originalLen;
    } PacketHeader_t;

    typedef struct
    {
        uint8_t _dstMac[6];
        uint8_t _srcMac[6];
        uint16_t _type;
    } FakeEthernetHeader_t;

    typedef struct
    {
        uint8_t _verLen;            // version in the high nibble, header words in the low one
        uint8_t _dscp;
        uint16_t _totalLen;
        uint16_t _id;
        uint16_t _flags;
        uint8_t _ttl;
        uint8_t _protocol;
        uint16_t _checksum;
        uint32_t _srcAddr;
        uint32_t _dstAddr;
    } FakeIpV4Header_t;

    typedef struct
    {
        uint16_t _srcPort;
        uint16_t _dstPort;
        uint16_t _len;
        uint16_t _checksum;
    } FakeUdpHeader_t;

    typedef struct
    {
        PacketHeader_t _ph;
        FakeEthernetHeader_t _ethII;
        FakeIpV4Header_t _ipV4;
        FakeUdpHeader_t _udp;
    } FakeUdpIpEthIIRecordHeader_t;
#pragma pack(pop)

    static constexpr uint32_t MAGIC = 0xa1b2c3d4;
    static constexpr uint32_t SNAP_LEN = 0x200000;
    static constexpr uint32_t LINK_TYPE_ETHERNET = 1;
    static constexpr uint16_t FAKE_SRC_PORT = 998;
    static constexpr uint16_t FAKE_DST_PORT = 999;
    static constexpr uint32_t FAKE_HEADERS_SIZE = 42;       // Ethernet 14, IPv4 20, UDP 8

    PCapper();
    virtual ~PCapper();

    // Opens (for writing: truncates and writes the global header) the file; a file that is still
    // open is closed first. maxMb is the limit of the records in millions of bytes, 0 for none.
    bool open(const char* fn, bool forWriting, uint32_t maxMb);
    void writeRecord(const uint8_t* buffer, uint32_t size);
    void close();

private:
    bool _internal_open(bool forWriting);
    void closeLocked();

    std::mutex _lock;                       // guards everything below
    Header_t _fileHeader;
    FakeUdpIpEthIIRecordHeader_t _lastRecordHeader;
    FILE* _fp = nullptr;                    // owned
    std::string _fn;
    uint64_t _maxBytes = 0;                 // 0 = no limit
    uint64_t _bytesWritten = 0;             // records since the file was (re)started
};

static_assert(sizeof(PCapper::Header_t) == 24, "pcap global header");
static_assert(sizeof(PCapper::FakeUdpIpEthIIRecordHeader_t) == 58, "pcap record header");

/*
 * Keeps one capture file open and appends each datagram to it as a record with freshly built
 * headers. The public calls take the lock and the private helpers rely on it being held, so
 * writeRecord can close and reopen the file in the middle of a call. open stores the name and
 * limit that such a restart uses again, and each record is flushed as soon as it is written.
 */
#include "PCapper.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>

PCapper::PCapper()
{
    memset(&_fileHeader, 0, sizeof(_fileHeader));
    memset(&_lastRecordHeader, 0, sizeof(_lastRecordHeader));
}

PCapper::~PCapper()
{
    close();
}

bool PCapper::open(const char* fn, bool forWriting, uint32_t maxMb)
{
    std::lock_guard<std::mutex> g(_lock);
    closeLocked();
    // In 64 bits: 4295 MB and more no longer fit 32.
    _maxBytes = static_cast<uint64_t>(maxMb) * 1000000u;
    _fn = (fn != nullptr) ? fn : "";
    return _internal_open(forWriting);
}

bool PCapper::_internal_open(bool forWriting)
{
    _bytesWritten = 0;
    _fp = fopen(_fn.c_str(), forWriting ? "wb" : "rb");
    if (_fp == nullptr)
        return false;

    memset(&_fileHeader, 0, sizeof(_fileHeader));
    if (forWriting)
    {
        _fileHeader._magic = MAGIC;
        _fileHeader._majorVersion = 2;
        _fileHeader._minorVersion = 4;
        _fileHeader._snapLen = SNAP_LEN;
        _fileHeader._linkType = LINK_TYPE_ETHERNET;
        fwrite(&_fileHeader, sizeof(_fileHeader), 1, _fp);
        fflush(_fp);
    }
    return true;
}

void PCapper::writeRecord(const uint8_t* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> g(_lock);

    // A record takes the payload plus 58 bytes, 16 of them the record header: 1316 bytes of
    // payload count as 1374. The global header is not counted.
    uint64_t recordBytes = static_cast<uint64_t>(size) + sizeof(FakeUdpIpEthIIRecordHeader_t);
    if (_maxBytes != 0 && _bytesWritten + recordBytes > _maxBytes)
    {
        closeLocked();
        if (!_internal_open(true))
            return;
    }

    if (size == 0 || buffer == nullptr || _fp == nullptr)
        return;

    timeval tv;
    gettimeofday(&tv, nullptr);

    FakeUdpIpEthIIRecordHeader_t& h = _lastRecordHeader;
    memset(&h, 0, sizeof(h));
    h._ph._tsSecs = static_cast<uint32_t>(tv.tv_sec);
    h._ph._tsMicros = static_cast<uint32_t>(tv.tv_usec);
    // The captured length leaves out the record header itself, so a payload of 1316 gives 1358
    // here, 1344 in the IPv4 length and 1324 in the UDP length.
    h._ph._capturedLen = size + FAKE_HEADERS_SIZE;
    h._ph._originalLen = size + FAKE_HEADERS_SIZE;
    h._ethII._type = htons(0x0800);
    h._ipV4._verLen = 0x45;
    h._ipV4._totalLen = htons(static_cast<uint16_t>(size + 28));
    h._ipV4._ttl = 63;
    h._ipV4._protocol = 17;
    h._udp._srcPort = htons(FAKE_SRC_PORT);
    h._udp._dstPort = htons(FAKE_DST_PORT);
    h._udp._len = htons(static_cast<uint16_t>(size + 8));

    fwrite(&h, sizeof(h), 1, _fp);
    fwrite(buffer, 1, size, _fp);
    fflush(_fp);
    _bytesWritten += recordBytes;
}

void PCapper::close()
{
    std::lock_guard<std::mutex> g(_lock);
    closeLocked();
}

void PCapper::closeLocked()
{
    if (_fp != nullptr)
        fclose(_fp);
    _fp = nullptr;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class GroupContext;
class PCapper;

// Runs on: engineMainQ. The group's packet capture files: what it receives and what it sends, each
// in a pcap file under the data directory's "capture/<group id>" while the group is joined and the
// configuration asks for it. Opened, written and closed on the queue, so no lock.
class GroupPacketCapture
{
public:
    explicit GroupPacketCapture(GroupContext& ctx);
    ~GroupPacketCapture();

    GroupPacketCapture(const GroupPacketCapture&) = delete;
    GroupPacketCapture& operator=(const GroupPacketCapture&) = delete;

    void open();
    void close();

    void writeRx(const uint8_t* bytes, size_t size);
    void writeTx(const uint8_t* bytes, size_t size);

private:
    std::unique_ptr<PCapper> openCapper(const std::string& dir, const std::string& prefix, const char* direction,
                                        uint32_t maxMb);

    GroupContext& _ctx;
    std::unique_ptr<PCapper> _rxCapper;     // owned
    std::unique_ptr<PCapper> _txCapper;     // owned
};

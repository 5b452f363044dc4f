#pragma once

#include "IPooledPacket.h"
#include "ReferenceCountedObject.h"

#include <string>
#include <utility>
#include <vector>

// The relay server's mDNS advertiser: holds what it would announce; it opens no socket yet.
// Reference counted: hold it through RefPtr (a new one has no reference yet).
// Runs on: the owner's start and stop; performHousekeeping() on kxMainQ.
class MdnsManager : public ReferenceCountedObject
{
public:
    MdnsManager();
    ~MdnsManager() override;

    void setAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void configure(const char* hostName, const char* serviceName, const char* interfaceName, int port, int ttl);
    void addTxtRecord(const char* key, const char* value);
    bool start();
    void stop();
    void performHousekeeping();

    bool isRunning() const { return _running; }
    const std::vector<std::pair<std::string, std::string>>& getTxtRecords() const { return _txt; }

private:
    IPooledPacket::IAllocator* _allocator = nullptr;
    std::string _hostName;
    std::string _serviceName;
    std::string _interfaceName;
    int _port = 0;
    int _ttl = 0;
    std::vector<std::pair<std::string, std::string>> _txt;
    bool _running = false;
};

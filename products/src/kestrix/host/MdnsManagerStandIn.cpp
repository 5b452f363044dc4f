// Stands in for the mDNS advertiser until it is built: it keeps its settings and says that nothing
// is advertised, so a configuration that asks for advertising still starts.
#include "MdnsManager.h"

#include "Log.h"

namespace
{
    const char* const TAG = "MdnsManager";
}

MdnsManager::MdnsManager() = default;

MdnsManager::~MdnsManager() = default;

void MdnsManager::configure(const char* hostName, const char* serviceName, const char* interfaceName, int port, int ttl)
{
    _hostName = hostName ? hostName : "";
    _serviceName = serviceName ? serviceName : "";
    _interfaceName = interfaceName ? interfaceName : "";
    _port = port;
    _ttl = ttl;
}

void MdnsManager::addTxtRecord(const char* key, const char* value)
{
    _txt.emplace_back(key ? key : "", value ? value : "");
}

bool MdnsManager::start()
{
    LOG_W(TAG, "advertising is not available yet - %s is not announced", _hostName.c_str());
    _running = true;
    return true;
}

void MdnsManager::stop()
{
    _running = false;
}

void MdnsManager::performHousekeeping()
{
}

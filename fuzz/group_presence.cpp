// A presence announcement as a presence group receives it: decrypted with the group's key when the
// group has one, read as a descriptor up to its zero byte, and entered into the node table within
// its bound of nodes and of horizons, which housekeeping then expires, now or as it would minutes
// on (when the horizons have run out and a full table lets its silent nodes go). The table never
// holds more than its bound and our own entry.
// Input: one settings byte (bit 0: the group has a key and the rest is its ciphertext; bit 1: run
// housekeeping afterwards; bit 2: the datagram names its sender; bits 3 and 4: run the expiry step
// afterwards as it would run 1, 2 or 31 minutes on), then the payload.
#include "Crypto.h"
#include "Group.h"
#include "GroupFuzzEngine.h"
#include "GroupFuzzSupport.h"
#include "MemoizedPbkdf2.h"
#include "UtilsClock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class GroupTestAccess
{
public:
    static ConfigurationObjects::Group& configuration(Group& g) { return g._ctx.mutableConfiguration(); }
    static Crypto::Transformer* decryptor(Group& g) { return g._encryption.decryptor(); }
    static std::map<std::string, Group::NodeTracker_t>& nodes(Group& g) { return g._presence._nodes; }
    static void expireAt(Group& g, uint64_t nowMs) { g._presence.dropStaleNodes(nowMs); }
};

namespace
{
    // Small enough that the fuzzer fills the table and meets its refusals.
    constexpr int32_t MAX_NODES = 64;

    GroupFuzzEngine* g_engine = nullptr;
    sockaddr_storage g_sender;
    Group* g_plain = nullptr;
    Group* g_keyed = nullptr;

    // The groups live for the whole run.
    Group* makeGroup(const char* id, const char* password)
    {
        Group* g = GroupFuzz::newGroup(g_engine, id).detach();
        ConfigurationObjects::Group& cfg = GroupTestAccess::configuration(*g);
        cfg.type = ConfigurationObjects::Group::gtPresence;
        cfg.presence.intervalSecs = 1;
        cfg.presence.maxNodes = MAX_NODES;
        cfg.cryptoPassword = password;
        if (password[0] != 0 && !g->setupEncryption())
        {
            abort();
        }
        return g;
    }

    void checkBound(Group* g)
    {
        if (GroupTestAccess::nodes(*g).size() > static_cast<size_t>(MAX_NODES) + 1)
        {
            abort();
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_engine = new GroupFuzzEngine();
    g_engine->identity.nodeId = "{6b1f0a52-8c1e-4a5e-9f0c-0123456789ab}";
    g_plain = makeGroup("plain", "");
    g_keyed = makeGroup("keyed", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    memset(&g_sender, 0, sizeof(g_sender));
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&g_sender);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(31977);
    inet_pton(AF_INET, "10.79.0.2", &sin->sin_addr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t settings = 0;
    if (!GroupFuzz::enter(g_engine != nullptr, data, size, &settings))
    {
        return 0;
    }
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    Group* g = g_plain;

    std::vector<uint8_t> plain;
    if (settings & 0x01)
    {
        g = g_keyed;
        Crypto::Transformer* d = GroupTestAccess::decryptor(*g);
        if (d == nullptr)
        {
            abort();
        }
        plain.resize(n + 64);
        size_t produced = 0;
        if (!d->transform(p, n, 0, plain.data(), &produced))
        {
            return 0;
        }
        if (produced > plain.size())
        {
            abort();
        }
        plain.resize(produced);
        p = plain.data();
    }

    const size_t len = (settings & 0x01) ? plain.size() : n;
    GroupFuzz::onQueue([&] {
        // As the receive path does: a blob first, otherwise a descriptor.
        if (!g->processAsBlob(0, p, len, nullptr))
        {
            g->processPresenceDescriptor(p, len, (settings & 0x04) ? &g_sender : nullptr);
        }
        if (settings & 0x02)
        {
            g->performHousekeeping();
        }
        static const uint64_t LATER_MS[] = {0, 60000, 121000, 1860000};
        const uint64_t later = LATER_MS[(settings >> 3) & 0x03];
        if (later != 0)
        {
            GroupTestAccess::expireAt(*g, Utils::getTickMs() + later);
        }
        checkBound(g);
    });
    return 0;
}

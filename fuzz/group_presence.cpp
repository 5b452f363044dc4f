// A presence announcement as a presence group receives it: decrypted with the group's key when the
// group has one, read as a descriptor up to its zero byte, and entered into the node table, which
// housekeeping then expires.
// Input: one settings byte (bit 0: the group has a key and the rest is its ciphertext; bit 1: run
// housekeeping afterwards), then the payload.
#include "Crypto.h"
#include "Group.h"
#include "GroupFuzzEngine.h"
#include "GroupFuzzSupport.h"
#include "MemoizedPbkdf2.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class GroupTestAccess
{
public:
    static ConfigurationObjects::Group& configuration(Group& g) { return g._ctx.mutableConfiguration(); }
    static Crypto::Transformer* decryptor(Group& g) { return g._encryption.decryptor(); }
    static std::map<std::string, Group::NodeTracker_t>& nodes(Group& g) { return g._presence._nodes; }
};

namespace
{
    GroupFuzzEngine* g_engine = nullptr;
    Group* g_plain = nullptr;
    Group* g_keyed = nullptr;

    // The groups live for the whole run.
    Group* makeGroup(const char* id, const char* password)
    {
        Group* g = GroupFuzz::newGroup(g_engine, id).detach();
        ConfigurationObjects::Group& cfg = GroupTestAccess::configuration(*g);
        cfg.type = ConfigurationObjects::Group::gtPresence;
        cfg.cryptoPassword = password;
        if (password[0] != 0 && !g->setupEncryption())
        {
            abort();
        }
        return g;
    }

    // The table only grows with new node ids; keep it bounded across executions.
    void trim(Group* g)
    {
        auto& nodes = GroupTestAccess::nodes(*g);
        if (nodes.size() > 256)
        {
            nodes.clear();
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_engine = new GroupFuzzEngine();
    g_engine->identity.nodeId = "{6b1f0a52-8c1e-4a5e-9f0c-0123456789ab}";
    g_plain = makeGroup("plain", "");
    g_keyed = makeGroup("keyed", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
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
            g->processPresenceDescriptor(p, len);
        }
        if (settings & 0x02)
        {
            g->performHousekeeping();
        }
        trim(g);
    });
    return 0;
}

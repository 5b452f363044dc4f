// The relay connection's read path over outside bytes: the upgrade request at the start of the
// stream, WebSocket frames, relay frame reassembly and header checks. The input is cut into reads at
// the positions its first bytes give.
#include "ILogger.h"
#include "Kestrix.h"
#include "links/Connection.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ConfigurationObjects::KestrixServer cfg;
    static Kestrix* kx = new Kestrix(&cfg);
    if (size < 1)
    {
        return 0;
    }
    size_t cut = 1 + data[0] % 64;
    data++;
    size--;

    RefPtr<Connection> c = Connection::create(nullptr, 1, -1, kx, nullptr);
    c->setType(IConnection::ctClient);
    c->start();
    size_t pos = 0;
    while (pos < size)
    {
        size_t n = (size - pos < cut) ? size - pos : cut;
        if (!c->processBytes(data + pos, n))
        {
            break;
        }
        pos += n;
        cut = cut * 3 % 97 + 1;
    }
    c->stop();
    return 0;
}

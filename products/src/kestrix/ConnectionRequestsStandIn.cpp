// Stands in for the request handlers of a connection until the routing issue builds them: each
// complete frame is logged and dropped.
#include "Connection.h"

#include "ILogger.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"

bool Connection::processIncomingRequestBuffer(ReferencedBuffer* rb)
{
    const ProtocolUtils::ProtocolHeader_t* h = reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(rb->getBuffer());
    if (g_logger)
        g_logger->d("Connection", "{%p} frame op=%u txn=%u payloadSize=%u", (void*)this, (unsigned)h->op,
                    (unsigned)h->txn, (unsigned)h->payloadSize);
    rb->__release_a_reference();
    return true;
}

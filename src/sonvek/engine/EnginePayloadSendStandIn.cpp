// The engine's payload sends and RTP handler requests come with "Payloads and presence". Until then
// a send only frees the bytes it was handed and a handler request does nothing.

#include "Engine.h"

void Engine::sendGroupBlob(const char*, uint8_t* blob, size_t, const char*)
{
    delete[] blob;
}

void Engine::sendGroupRtp(const char*, uint8_t* payload, size_t, const char*)
{
    delete[] payload;
}

void Engine::sendGroupRaw(const char*, uint8_t* raw, size_t, const char*)
{
    delete[] raw;
}

void Engine::registerGroupRtpHandler(const char*, uint16_t)
{
}

void Engine::unregisterGroupRtpHandler(const char*, uint16_t)
{
}

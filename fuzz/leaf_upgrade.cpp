// The relay link's reading of a WebSocket relay under arbitrary input: the upgrade answer collected
// to its blank line, read as an HTTP response (upgrade check, redirect location), then the bytes
// behind it and the rest cut into relay frames. The first byte sets how the input is cut into
// reads, the rest is what the relay sends.

#include "RelayFrameReader.h"
#include "WebSocketUpgradeReader.h"

#include "HttpResponse.h"
#include "ProtocolUtils.h"
#include "UtilsHttp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t cut = 1 + (data[0] % 64);
    data++;
    size--;

    WebSocketUpgradeReader upgrade;
    size_t pos = 0;
    while (pos < size && upgrade.result() == WebSocketUpgradeReader::urNeedMore)
    {
        size_t n = std::min(cut, size - pos);
        upgrade.append(data + pos, n);
        pos += n;
    }
    if (upgrade.result() != WebSocketUpgradeReader::urComplete)
        return 0;

    const std::string& head = upgrade.headerText();
    if (head.size() > WebSocketUpgradeReader::MAX_HEADER_BYTES)
        abort();
    if (head.size() < 2 || head[head.size() - 1] != '\n')
        abort();

    Utils::HttpResponse resp = Utils::HttpResponse::parseHttpResponse(head);
    if (resp.statusCode() >= 300 && resp.statusCode() <= 399)
    {
        std::string scheme, host, path;
        int port = 0;
        Utils::parseUrl(resp.headerValue("location"), scheme, host, port, path);
        (void)Utils::getProtocolFromString(scheme);
        return 0;
    }
    std::string err;
    (void)resp.isWebSocketUpgradeResponse("dGhlIHNhbXBsZSBub25jZQ==", err);

    RelayFrameReader frames(true);
    const auto& trailing = upgrade.trailingBytes();
    if (!trailing.empty())
        frames.append(trailing.data(), trailing.size());
    for (;;)
    {
        uint8_t* frame = nullptr;
        size_t fsize = 0;
        RelayFrameReader::Result_t r = frames.next(&frame, &fsize);
        if (r == RelayFrameReader::rrFrame)
        {
            const auto* h = reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(frame);
            if (fsize > ProtocolUtils::MAX_FRAME_SIZE || fsize != ProtocolUtils::HEADER_SIZE + h->payloadSize ||
                h->version != ProtocolUtils::ACCEPTED_VERSION)
                abort();
            continue;
        }
        if (r != RelayFrameReader::rrNeedMore || pos >= size)
            break;
        size_t n = std::min(cut, size - pos);
        frames.append(data + pos, n);
        pos += n;
    }
    return 0;
}

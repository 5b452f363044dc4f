#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "CryptoCertificates.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <string>

// A relay of the tests' own, in process: listening on a free loopback port with a self-signed
// certificate of its id, two I/O threads, and none of the parts that would act on the test machine
// (UDP streaming, the watchdog, the configuration-check signal, the CPU gate on new links).
inline ConfigurationObjects::KestrixServer loopbackRelayConfig(const std::string& id)
{
    ConfigurationObjects::KestrixServer cfg;
    std::string cert, key;
    EXPECT_TRUE(Crypto::createSelfSignedIdentity(id.c_str(), {"localhost"}, {"127.0.0.1"}, 2, cert, key));
    cfg.id = id;
    cfg.listenPort = freeLoopbackPort();
    cfg.ipFamily = ConfigurationObjects::KestrixServer::ifIp4;
    cfg.ioPools = 2;
    cfg.certificate.certificate = cert;
    cfg.certificate.key = key;
    cfg.tls.verifyPeers = false;
    cfg.udpStreaming.enabled = false;
    cfg.watchdog.enabled = false;
    cfg.configurationCheckSignalName.clear();
    cfg.limits.denyNewConnectionCpuThreshold = 1000;
    return cfg;
}

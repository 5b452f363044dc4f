#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "CapturingLogger.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "IDiscoveryListener.h"
#include "NetTestSupport.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "UtilsText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace DiscoveryTest
{
    constexpr const char* SALT = "{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}";

    // The clock the managers under test read; tests move it by hand.
    inline std::atomic<uint64_t>& fakeNow()
    {
        static std::atomic<uint64_t> now{1000000};
        return now;
    }

    inline uint64_t fakeClock()
    {
        return fakeNow().load();
    }

    struct Event
    {
        std::string kind;
        std::string id;
        std::string json;
    };

    class RecordingListener : public IDiscoveryListener
    {
    public:
        void onAssetDiscovered(const char* id, const char* j) override { add("assetDiscovered", id, j); }
        void onAssetRediscovered(const char* id, const char* j) override { add("assetRediscovered", id, j); }
        void onAssetUndiscovered(const char* id, const char* j) override { add("assetUndiscovered", id, j); }
        void onGroupDiscovered(const char* id, const char* j) override { add("groupDiscovered", id, j); }
        void onGroupRediscovered(const char* id, const char* j) override { add("groupRediscovered", id, j); }
        void onGroupUndiscovered(const char* id, const char* j) override { add("groupUndiscovered", id, j); }
        void onForwardCorvaneQueryToActiveDiscoveryManager(const char* j) override { add("corvane", "", j); }
        // The Trellisware texts are kept as the event's id (part A) and JSON (part B).
        void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* t, const char* vg) override
        {
            add("trellisware", t, vg);
        }

        std::vector<Event> events()
        {
            std::lock_guard<std::mutex> g(_m);
            return _events;
        }

        size_t count(const std::string& kind, const std::string& id)
        {
            size_t n = 0;
            for (const Event& e : events())
                n += (e.kind == kind && e.id == id) ? 1 : 0;
            return n;
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _events.clear();
        }

    private:
        void add(const char* kind, const char* id, const char* j)
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back({kind, id ? id : "", j ? j : ""});
        }

        std::mutex _m;                  // guards _events
        std::vector<Event> _events;
    };

    // Hands out blob packets that keep their bytes when released, so a test sees each advert the
    // manager gave up without a socket. It can also refuse, as a drained pool does.
    class RecordingAllocator : public IPooledPacket::IAllocator
    {
    public:
        IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
        {
            if (refuse || type != IPooledPacket::blob)
                return nullptr;
            return new Packet(this);
        }

        std::vector<std::vector<uint8_t>> sent()
        {
            std::lock_guard<std::mutex> g(_m);
            return _sent;
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _sent.clear();
        }

        bool refuse = false;

    private:
        class Packet : public BlobPacket
        {
        public:
            explicit Packet(RecordingAllocator* owner) : _owner(owner) {}
            void release() override
            {
                {
                    std::lock_guard<std::mutex> g(_owner->_m);
                    _owner->_sent.emplace_back(getBuffer(), getBuffer() + getSize());
                }
                delete this;
            }

        private:
            RecordingAllocator* _owner;
        };

        std::mutex _m;                  // guards _sent
        std::vector<std::vector<uint8_t>> _sent;
    };

    // A received datagram as a socket reader hands it over: the bytes, with the sender's socket
    // address attached.
    inline RefPtr<ReferencedBuffer> datagramFrom(BufferPool& pool, const std::string& bytes, const char* senderIp,
                                                 uint16_t senderPort = 40000)
    {
        RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(
            pool.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        sockaddr_storage ss{};
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(senderPort);
        inet_pton(AF_INET, senderIp, &sin->sin_addr);
        rb->attach(reinterpret_cast<const uint8_t*>(&ss), sizeof(ss));
        return rb;
    }

    // The process state the manager's lock lives in, made for the test when the library has not.
    class GlobalsForTest
    {
    public:
        GlobalsForTest()
        {
            if (g_globalVars == nullptr)
            {
                _own.reset(new GlobalVars());
                g_globalVars = _own.get();
            }
        }
        ~GlobalsForTest()
        {
            if (_own)
                g_globalVars = nullptr;
        }

    private:
        std::unique_ptr<GlobalVars> _own;
    };

    inline std::string script()
    {
        return std::string(SV_TEST_SOURCE_DIR) + "/sap_advert.py";
    }

    // The bytes of one of the script's advert cases.
    inline std::vector<uint8_t> pythonAdvert(const std::string& caseName, const std::string& salt = SALT)
    {
        const std::string hex = commandOutput("python3 '" + script() + "' hex '" + salt + "' " + caseName);
        std::vector<uint8_t> bytes(hex.size() / 2);
        const size_t n = Utils::hexStringToBytes(hex.substr(0, bytes.size() * 2).c_str(), bytes.data());
        bytes.resize(n);
        return bytes;
    }

    // The script's verdict on an advert: "ok" and its lines, or the fault.
    // The datagrams of cistech_packet.py for these items ("name:address:port"), from one start.
    inline std::vector<std::string> cistechPackets(const std::vector<std::string>& items)
    {
        std::string cmd = "python3 '" + std::string(SV_TEST_SOURCE_DIR) + "/cistech_packet.py' each";
        for (const std::string& i : items)
            cmd += " 'hex:" + i + "'";
        std::vector<std::string> packets;
        std::string hex;
        for (char ch : commandOutput(cmd))
        {
            if (ch != '\n')
            {
                hex += ch;
                continue;
            }
            std::string bytes(hex.size() / 2, '\0');
            Utils::hexStringToBytes(hex.c_str(), reinterpret_cast<uint8_t*>(&bytes[0]));
            packets.push_back(bytes);
            hex.clear();
        }
        return packets;
    }

    inline std::string pythonCheck(const std::vector<uint8_t>& packet, const std::string& salt = SALT)
    {
        return commandOutput("python3 '" + script() + "' check '" + salt + "' " +
                             Utils::bytesToHexString(packet.data(), packet.size()));
    }
}

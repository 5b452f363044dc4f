/*
 * Runs TcpSslSocketWriter over real TLS sessions and checks what reaches the peer, what a failed
 * write does to the socket, and which frames a full queue gives up. The first two tests connect to
 * an openssl s_server child process; the last uses a session that never shakes hands, so that
 * frames stay queued. The writer, the handshake and the reader share one SSL object, and the tests
 * take getSslLock() around their own calls on it while the writer runs. Teardown order matters:
 * the reader is joined and the writer stopped before the SSL object is freed, and the test closes
 * the descriptor last. Reference counts show whether the writer still holds a frame.
 */
#include "TcpSslSocketWriter.h"

#include "NetTestSupport.h"
#include "ScopedThread.h"

#include "ProtocolUtils.h"
#include "RelayTestSupport.h"
#include "TlsSessionIo.h"

#include "BufferPool.h"
#include "ReferencedBuffer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ProtocolUtils;
using RelayTest::hex;
using RelayTest::unhex;

namespace
{
    // Waits for cond with a generous limit that only catches hangs.
    bool waitUntil(const std::function<bool()>& cond, int limitMs = 20000) { return eventually(cond, limitMs); }


    // "openssl s_server -quiet" on 127.0.0.1: whatever the client sends lands in the capture file,
    // whatever is written to the server's standard input goes to the client.
    class OpenSslServer
    {
    public:
        // Makes a temporary directory, a throwaway certificate and then the server process. When a
        // step fails, ok() turns false, so callers check it before they use the port. Success
        // means that the process was started, not that it is listening yet; connectLoopback()
        // covers that gap by retrying.
        OpenSslServer()
        {
            // mkdtemp() replaces the X characters in place, so this has to be a writable array.
            char tmpl[] = "/tmp/sv-relay-XXXXXX";
            _dir = mkdtemp(tmpl);
            _capture = _dir + "/capture.bin";
            std::string cmd = "cd " + _dir +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                              " -subj /CN=relay.test -days 1 -keyout key.pem -out cert.pem 2>/dev/null";
            _ok = system(cmd.c_str()) == 0;
            if (!_ok)
                return;

            _port = freeLoopbackPort();
            int in[2];
            if (pipe(in) != 0)
            {
                _ok = false;
                return;
            }
            _stdinWrite = in[1];
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            // If the child kept its own copy of the write end, closing ours would never give it
            // end of file on standard input.
            posix_spawn_file_actions_addclose(&fa, in[1]);
            // The child opens the capture file itself, so the file may not exist for a moment
            // after the spawn; captured() reports 0 until then.
            posix_spawn_file_actions_addopen(&fa, 1, _capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            const std::string accept = "127.0.0.1:" + std::to_string(_port);
            const std::string cert = _dir + "/cert.pem";
            const std::string key = _dir + "/key.pem";
            // "-naccept 1" makes the server exit after one connection, which waitExit() depends
            // on.
            const char* argv[] = {"openssl", "s_server", "-quiet", "-naccept", "1", "-accept", accept.c_str(),
                                  "-cert", cert.c_str(), "-key", key.c_str(), nullptr};
            _ok = posix_spawnp(&_pid, "openssl", &fa, nullptr, const_cast<char* const*>(argv), environ) == 0;
            posix_spawn_file_actions_destroy(&fa);
            close(in[0]);
        }

        // Kills and reaps the server before removing the directory that it writes to. After a
        // successful waitExit() the pid is -1, so no signal goes to a process that is already
        // reaped.
        ~OpenSslServer()
        {
            if (_stdinWrite >= 0)
                close(_stdinWrite);
            if (_pid > 0)
            {
                kill(_pid, SIGTERM);
                waitpid(_pid, nullptr, 0);
            }
            system(("rm -rf " + _dir).c_str());
        }

        bool ok() const { return _ok; }
        int port() const { return _port; }
        const std::string& capture() const { return _capture; }

        // Sends the text as it is, so the caller supplies the newline.
        void say(const std::string& text) { (void)!write(_stdinWrite, text.data(), text.size()); }

        size_t captured() const
        {
            struct stat st;
            return stat(_capture.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
        }

        // The server leaves after its one connection; true once it has exited.
        bool waitExit()
        {
            // A match also reaps the child, after which its pid may be reused; clearing _pid keeps
            // the destructor from signalling a stranger.
            bool done = waitUntil([this] { return waitpid(_pid, nullptr, WNOHANG) == _pid; });
            if (done)
                _pid = -1;
            return done;
        }

    private:
        std::string _dir;
        std::string _capture;
        bool _ok = false;
        int _port = 0;
        int _stdinWrite = -1;
        pid_t _pid = -1;
    };

    // Retries until the server listens, with a new socket for each attempt because a failed one is
    // closed. Returns -1 when the time runs out; otherwise the caller owns the descriptor.
    int connectLoopback(int port)
    {
        int fd = -1;
        waitUntil([&] {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                return true;
            close(fd);
            fd = -1;
            return false;
        });
        return fd;
    }

    // One frame as the decoding script should report it. The payload is everything after the
    // header, so for a stream message it begins with the two bytes 1234 passed to send().
    struct Expected
    {
        uint16_t op;
        uint32_t txn;
        std::string payloadHex;
    };

    // Whether this end has sent its FIN: the socket was shut down for writing.
    bool sentFin(int fd)
    {
        tcp_info ti{};
        socklen_t len = sizeof(ti);
        // A failed query counts as "not sent", so a caller that polls just keeps waiting.
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
            return false;
        // These are the states a connection can be in once this end has sent its FIN, plus fully
        // closed. CLOSE_WAIT is left to the default because there only the peer has sent one.
        switch (ti.tcpi_state)
        {
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSE:
            return true;
        default:
            return false;
        }
    }

    // Bytes one frame takes in the server's capture. The frame size already includes the protocol
    // header; WebSocket adds its own header, whose length depends on the frame size.
    size_t wireSize(size_t frameSize, bool ws)
    {
        return ws ? webSocketHeaderSize(frameSize) + frameSize : frameSize;
    }
}

// Sends 1002 frames, one before the handshake, one already in network order and 1000 from the
// loop, while another thread reads from the same session. The server's capture is then decoded by
// a Python script and compared frame by frame, so a lost, reordered or wrongly converted frame
// shows up. The whole run is done once over plain TLS and once with WebSocket framing.
TEST(TcpSslSocketWriter, FramesReachARealTlsPeerInOrder)
{
    // Without this, writing to a connection or pipe whose other end is gone would kill the test
    // process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);

    for (bool ws : {false, true})
    {
        SCOPED_TRACE(ws ? "WebSocket" : "plain TLS");
        OpenSslServer server;
        ASSERT_TRUE(server.ok());
        int fd = connectLoopback(server.port());
        ASSERT_GE(fd, 0);

        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);

        BufferPool pool;
        TcpSslSocketWriter writer;
        writer.setIsWebSocket(ws);
        writer.start(ssl);

        std::vector<Expected> expected;
        size_t wireTotal = 0;

        // Queued before the handshake: written after it, not lost.
        OutboundMessage first(&pool, &writer, hello);
        first.put("seq", "first");
        size_t n = first.send(0);
        ASSERT_GT(n, 0u);
        // The hex is the JSON text {"seq":"first"}.
        expected.push_back({hello, 0, hex(unhex("7b22736571223a226669727374227d"))});
        wireTotal += wireSize(n, ws);

        std::atomic<bool> keepGoing{true};
        ASSERT_EQ(TlsSessionIo::ioOk, TlsSessionIo::handshake(ssl, writer.getSslLock(), 30000, keepGoing));

        // The link's reader works the same session while the writer writes.
        std::string heard;
        // Lets the main thread wait for the reader without touching heard, which is a plain string
        // and is examined only after the join.
        std::atomic<bool> readerDone{false};
        // Collects what arrives until the server's line is complete; searching the whole of heard
        // finds the line even when it comes in pieces. The second function clears keepGoing, the
        // loop's other way out, for the case where the line never arrives.
        ScopedThread reader([&] {
            uint8_t buf[256];
            while (keepGoing.load() && heard.find("from-server\n") == std::string::npos)
            {
                size_t got = 0;
                if (TlsSessionIo::readSome(ssl, writer.getSslLock(), buf, sizeof(buf), got, 100, keepGoing) ==
                    TlsSessionIo::ioOk)
                    heard.append(reinterpret_cast<char*>(buf), got);
            }
            readerDone = true;
        }, [&] { keepGoing = false; });

        // Already in network order: must reach the wire unchanged.
        const std::vector<uint8_t> net = unhex("01 00 000a 0000002a 0002 7b7d");
        // Laid out by hand: version 1, flags 0, op 000a, transaction 0000002a (42), payload size
        // 0002, then the two bytes "{}". Converting it a second time would swap these fields, and
        // the decoded op, transaction and size would be wrong.
        ReferencedBuffer* flagged = pool.allocate(net.data(), net.size());
        flagged->setFlags(ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET);
        writer.enqueue(flagged);
        // The queue holds its own reference, so the test can give up its own right after
        // enqueue().
        flagged->__release_a_reference();
        expected.push_back({roundtrip, 42, "7b7d"});
        wireTotal += wireSize(net.size(), ws);

        for (uint32_t i = 0; i < 1000; i++)
        {
            // Said halfway through, so that the reader has data to take while frames are still
            // being written.
            if (i == 500)
                server.say("hello-from-server\n");
            // Even rounds send JSON with transaction i + 1, odd rounds send raw bytes with
            // transaction 0. Round 2 expects {"i":2} with transaction 3; round 3 expects the
            // payload 123400000003.
            if (i % 2 == 0)
            {
                OutboundMessage m(&pool, &writer, roundtrip);
                m.put("i", i);
                n = m.send(i + 1);
                const std::string text = "{\"i\":" + std::to_string(i) + "}";
                expected.push_back({roundtrip, i + 1, hex(std::vector<uint8_t>(text.begin(), text.end()))});
            }
            else
            {
                // Big-endian by hand, because payload bytes are expected on the wire exactly as
                // given.
                const uint8_t b[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                      static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
                OutboundMessage m(&pool, &writer, forwardStreamMessage);
                n = m.send(0, b, sizeof(b), 0x1234);
                expected.push_back({forwardStreamMessage, 0, "1234" + hex(std::vector<uint8_t>(b, b + 4))});
            }
            ASSERT_GT(n, 0u);
            wireTotal += wireSize(n, ws);
        }

        // enqueue() does not wait for the peer, so the size of the capture tells when all the
        // frames have arrived.
        EXPECT_TRUE(waitUntil([&] { return server.captured() >= wireTotal; }))
            << server.captured() << " of " << wireTotal;
        // The server forwards its line whenever it gets to it, maybe after the capture is complete.
        EXPECT_TRUE(waitUntil([&] { return readerDone.load(); })) << "the server's line never arrived";
        // Both users of the session end here, the reader by its flag and join, the writer by
        // stop(). Only then may the session be shut down and freed.
        keepGoing = false;
        reader.join();
        EXPECT_EQ(0u, writer.getDroppedFrameCount());
        writer.stop();
        EXPECT_TRUE(writer.isQueueEmpty());
        {
            std::lock_guard<std::mutex> g(writer.getSslLock());
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
        // Once the server has exited, the capture can no longer change and is ready to decode.
        ASSERT_TRUE(server.waitExit());

        EXPECT_NE(std::string::npos, heard.find("hello-from-server\n"));

        std::string out;
        const std::string script = std::string(SV_TEST_SOURCE_DIR) + "/decode_relay_capture.py";
        ASSERT_EQ(0, RelayTest::run("python3 " + script + (ws ? " ws " : " tls ") + server.capture(), &out));
        nlohmann::json frames = nlohmann::json::parse(out);
        ASSERT_EQ(expected.size(), frames.size());
        for (size_t i = 0; i < expected.size(); i++)
        {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(1, frames[i]["version"].get<int>());
            EXPECT_EQ(0, frames[i]["flags"].get<int>());
            EXPECT_EQ(expected[i].op, frames[i]["op"].get<int>());
            EXPECT_EQ(expected[i].txn, frames[i]["txn"].get<uint32_t>());
            EXPECT_EQ(expected[i].payloadHex, frames[i]["payload"].get<std::string>());
            // Stops at the first bad frame; one lost frame would otherwise make nearly all the
            // later ones fail too.
            if (HasFailure())
                break;
        }
    }
}

// Makes a write fail on a healthy TCP connection and checks how the work is split afterwards: the
// writer only shuts the socket down, while the descriptor and the SSL object stay with the caller.
// Frames that arrive after the failure are held until stop().
TEST(TcpSslSocketWriter, WriteFailureShutsTheSocketDownAndLeavesClosingToTheLink)
{
    signal(SIGPIPE, SIG_IGN);
    OpenSslServer server;
    ASSERT_TRUE(server.ok());
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);

    BufferPool pool;
    TcpSslSocketWriter writer;
    writer.start(ssl);
    std::atomic<bool> keepGoing{true};
    ASSERT_EQ(TlsSessionIo::ioOk, TlsSessionIo::handshake(ssl, writer.getSslLock(), 30000, keepGoing));

    // Once the session is shut, the writer's next write fails.
    {
        std::lock_guard<std::mutex> g(writer.getSslLock());
        SSL_shutdown(ssl);
    }
    // SSL_shutdown() sends a TLS close alert, not a TCP FIN. Checking this first shows that the
    // FIN seen later comes from the writer.
    EXPECT_FALSE(sentFin(fd));
    OutboundMessage m(&pool, &writer, hello);
    m.send(0);

    // The writer shuts the socket down, which wakes the link's reader (nothing else here sends a FIN)...
    EXPECT_TRUE(waitUntil([&] { return sentFin(fd); }));
    // ...but leaves the descriptor to the link, which closes it once.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));

    // Frames queued after the failure wait for stop(), which releases them.
    ReferencedBuffer* late = pool.allocate(nullptr, HEADER_SIZE);
    ProtocolHeader_t h{ACCEPTED_VERSION, 0, hello, 0, 0};
    // The header is written in host order and no flag is set, as for an ordinary frame that the
    // writer converts itself.
    memcpy(late->getBuffer(), &h, sizeof(h));
    writer.enqueue(late);
    EXPECT_FALSE(writer.isQueueEmpty());
    // One reference belongs to the test and one to the queue; stop() must bring this back to 1.
    EXPECT_EQ(2, late->getRefCount());
    writer.stop();
    EXPECT_EQ(1, late->getRefCount());
    late->__release_a_reference();

    SSL_free(ssl);
    // SSL_set_fd() does not hand over ownership, so SSL_free() leaves the descriptor open. A
    // result of 0 proves that nothing else had closed it.
    EXPECT_EQ(0, close(fd));
}

// Checks the queue limit through reference counts, with a handshake that never happens so that
// nothing drains the queue. The first writer holds mostly stream messages, the second only control
// frames. Frames offered before start() or after stop() must be refused.
TEST(TcpSslSocketWriter, QueueBoundDropsOldestStreamMessagesNeverControlFrames)
{
    // A session whose handshake never starts: the writer holds every frame.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BufferPool pool;

    // Builds a frame that is a header and nothing else. The caller receives one reference and has
    // to release it.
    auto frame = [&](uint16_t op) {
        ReferencedBuffer* rb = pool.allocate(nullptr, HEADER_SIZE);
        ProtocolHeader_t h{ACCEPTED_VERSION, 0, op, 0, 0};
        memcpy(rb->getBuffer(), &h, sizeof(h));
        return rb;
    };
    // The test keeps one reference to each frame, so 2 means that the writer holds it and 1 that
    // it was refused, dropped or released.
    auto queued = [](ReferencedBuffer* rb) { return rb->getRefCount() == 2; };

    TcpSslSocketWriter writer;
    ReferencedBuffer* early = frame(hello);
    writer.enqueue(early);
    EXPECT_FALSE(queued(early));
    EXPECT_TRUE(writer.isQueueEmpty());

    writer.start(ssl.get());
    std::vector<ReferencedBuffer*> all;
    // Fills the queue exactly to its limit. The first ten are control frames, so the oldest stream
    // message is all[10], not the head of the queue.
    for (size_t i = 0; i < TcpSslSocketWriter::MAX_QUEUED_FRAMES; i++)
    {
        all.push_back(frame(i < 10 ? hello : forwardStreamMessage));
        writer.enqueue(all.back());
    }
    for (ReferencedBuffer* rb : all)
        ASSERT_TRUE(queued(rb));
    EXPECT_FALSE(writer.isQueueEmpty());

    // Full: a control frame pushes out the oldest stream message, and so does a stream message.
    ReferencedBuffer* control = frame(registerStream);
    writer.enqueue(control);
    ReferencedBuffer* media = frame(forwardStreamMessage);
    writer.enqueue(media);
    EXPECT_TRUE(queued(control));
    EXPECT_TRUE(queued(media));
    // Two frames came in over the limit, so the two oldest stream messages are gone, all[10] for
    // control and all[11] for media. The ten older control frames were passed over.
    EXPECT_FALSE(queued(all[10]));
    EXPECT_FALSE(queued(all[11]));
    EXPECT_TRUE(queued(all[12]));
    for (size_t i = 0; i < 10; i++)
        EXPECT_TRUE(queued(all[i]));
    // Only the two evicted frames count; the one refused before start() does not.
    EXPECT_EQ(2u, writer.getDroppedFrameCount());

    writer.stop();
    for (ReferencedBuffer* rb : all)
        EXPECT_FALSE(queued(rb));
    EXPECT_TRUE(writer.isQueueEmpty());

    // A queue full of control frames keeps every control frame and refuses new stream messages.
    TcpSslSocketWriter controlOnly;
    controlOnly.start(ssl.get());
    std::vector<ReferencedBuffer*> controls;
    // One more than the limit: with no stream message to evict, the queue grows past it rather
    // than lose a control frame.
    for (size_t i = 0; i < TcpSslSocketWriter::MAX_QUEUED_FRAMES + 1; i++)
    {
        controls.push_back(frame(hello));
        controlOnly.enqueue(controls.back());
    }
    ReferencedBuffer* late = frame(forwardStreamMessage);
    controlOnly.enqueue(late);
    EXPECT_FALSE(queued(late));
    for (ReferencedBuffer* rb : controls)
        EXPECT_TRUE(queued(rb));
    // The refused stream message is the single drop; the extra control frame cost nothing.
    EXPECT_EQ(1u, controlOnly.getDroppedFrameCount());
    controlOnly.stop();

    // After stop nothing is taken.
    controlOnly.enqueue(late);
    EXPECT_FALSE(queued(late));

    // The writers have given up their references by now, so these calls release the last one on
    // each frame.
    for (ReferencedBuffer* rb : all)
        rb->__release_a_reference();
    for (ReferencedBuffer* rb : controls)
        rb->__release_a_reference();
    for (ReferencedBuffer* rb : {early, control, media, late})
        rb->__release_a_reference();
}

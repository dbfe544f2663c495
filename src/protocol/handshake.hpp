#pragma once
// The capture of a client's first packet, bounded by one deadline and a
// number of reads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "platform/loop.hpp"

namespace quelvane {

inline constexpr std::chrono::seconds handshakeTimeout{10};
inline constexpr size_t readChunkSize = 4096;
inline constexpr int maxHandshakeReads = 10;

inline constexpr const char* kEndOfStream = "end of stream";
inline constexpr const char* kTimedOut = "i/o timeout";

struct Capture {
    std::vector<uint8_t> Raw;   // every byte the successful reads returned
    std::string ServerAddress;  // when Err is empty
    std::optional<Error> Err;
    bool ClientFailed = false;  // a read failed (a reset): the client's stream ended short
};

// The state of one capture in progress. It takes the client socket's events
// while it lasts and belongs to the loop (it frees itself when the capture
// ends), so a waiting client costs this object and its socket: no buffer
// (reads go through the loop's scratch buffer), no timer of its own, and no
// system call to wait.
class CaptureState : public ReadySink, LoopTask, Deadline {
public:
    ~CaptureState() override;
    // Starts reading; from here on the state owns itself until deliver().
    static void start(std::unique_ptr<CaptureState> self, std::chrono::steady_clock::duration timeout);

protected:
    explicit CaptureState(Socket client) : LoopTask(client.loop()), client_(std::move(client)) {}
    // Frees the state and hands the socket and the result on.
    virtual void deliver(Socket client, Capture result) = 0;

private:
    void onReady(int, Events events) override;
    void expire() override;
    void abandon() override { delete this; }
    void drop() noexcept override;
    void readAvailable();
    void readFailed(Error cause);
    void finish(std::optional<Error> err, std::string serverAddress = {});

    Socket client_;
    std::vector<uint8_t> raw_;
    uint8_t reads_ = 0;
    bool clientFailed_ = false;  // a read failed: the client's stream ended short
};

template <class Handler>
class CaptureWith final : public CaptureState {
public:
    CaptureWith(Socket client, Handler h) : CaptureState(std::move(client)), handler_(std::move(h)) {}

private:
    void deliver(Socket client, Capture result) override {
        Handler h = std::move(handler_);
        delete this;
        h(std::move(client), std::move(result));
    }
    Handler handler_;
};

// Reads from the client until its handshake gives the server address, the
// deadline passes, or maxHandshakeReads reads did not suffice; then calls
// handler(Socket client, Capture result) on the client's loop. Never writes to
// the client and leaves no deadline behind. The socket must be non-blocking;
// `timeout` is for tests, the service always uses handshakeTimeout.
// The socket stays the caller's if the capture cannot be started (out of
// memory).
template <class Handler>
void captureHandshake(Socket&& client, std::chrono::steady_clock::duration timeout, Handler handler) {
    CaptureState::start(std::make_unique<CaptureWith<Handler>>(std::move(client), std::move(handler)), timeout);
}

}  // namespace quelvane

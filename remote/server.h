#pragma once
// The socket side of the remote interface: a TCP listener and one thread per connection that
// moves bytes between its socket and its Session. Nothing here knows the commands.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/instrument.h"

namespace kalvex::remote {

struct ServerOptions {
    // A numeric IPv4 or IPv6 address, or a host name: every address of the name is bound
    // ("localhost": 127.0.0.1 and ::1).
    std::string address = "127.0.0.1";
    int port = 5025;  // 0: any free port (the same one on every address)
    int maxConnections = 4;
    // A connection that sends nothing for this long is closed (0: never), so a client that
    // went away without closing does not hold its slot for ever.
    std::chrono::seconds idleTimeout{300};
};

// Binding failed: the text names the address and the reason.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// At most maxConnections connections are served at once, each by its own thread, commands in
// the order they arrive. A client beyond the limit is accepted, sent one error line
// (-310,"System error;all 4 connections are in use") and closed, so it knows at once. A
// client that disconnects, even while its command waits for the instrument, ends only its
// own connection; one that vanishes (a cable pulled, a machine that went down) is found by
// TCP keepalive or the idle timeout, whichever comes first.
class Server {
public:
    // Binds and listens at once (throws ServerError); connections are taken from start().
    // Control thread.
    Server(Instrument& instrument, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "127.0.0.1:5025", or "127.0.0.1:5025 [::1]:5025" for several addresses: where it
    // listens. Any thread.
    const std::string& where() const { return where_; }
    int port() const { return port_; }

    // Starts taking connections. Control thread.
    void start();
    // Stops taking connections, ends every connection and waits for their threads; a
    // connection waiting for the instrument ends when that wait ends. Safe to call twice.
    // Control thread.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};  // its thread -> the reaper
    };

    void acceptLoop();
    void serve(Connection& c);
    void reapLocked();

    Instrument& instrument_;
    const int maxConnections_;
    const std::chrono::seconds idleTimeout_;
    std::vector<int> listenFds_;
    int wakeFds_[2] = {-1, -1};  // a pipe that wakes the accepting thread for stop()
    int port_ = 0;
    std::string where_;
    std::thread acceptor_;

    std::mutex mutex_;  // the accepting thread, connection threads (finishing) and stop()
    std::list<std::unique_ptr<Connection>> connections_;  // under mutex_
    bool stopping_ = false;                               // under mutex_
};

}  // namespace kalvex::remote

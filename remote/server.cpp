#include "remote/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "remote/scpi_session.h"

namespace kalvex::remote {

namespace {

constexpr std::size_t kReadSize = 4096;

// Sends all of `text`; false when the peer has gone. MSG_NOSIGNAL: a closed peer is an
// error return, not a SIGPIPE that would end the whole program.
bool sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string describe(const sockaddr* address, socklen_t length) {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(address, length, host.data(), host.size(), service.data(), service.size(),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    const std::string h = host.data();
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + service.data();
}

}  // namespace

Server::Server(Instrument& instrument, const ServerOptions& options)
    : instrument_(instrument), maxConnections_(options.maxConnections) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int looked = ::getaddrinfo(options.address.c_str(), port.c_str(), &hints, &found);
    if (looked != 0) {
        throw ServerError("cannot listen on " + options.address + ": " + ::gai_strerror(looked));
    }
    std::string failure = "no address";
    for (addrinfo* a = found; a != nullptr && listenFd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 8) == 0) {
            listenFd_ = fd;
        } else {
            failure = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) {
        throw ServerError("cannot listen on " + options.address + " port " + port + ": " + failure);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    where_ = describe(reinterpret_cast<sockaddr*>(&bound), length);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw ServerError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
}

Server::~Server() {
    stop();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void Server::start() {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Ends the reads of every connection; their threads see end of file.
        for (const auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    }
    slotFree_.notify_all();
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFds_[1], &wake, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Connection>> rest;
    {
        std::lock_guard lock(mutex_);
        rest.swap(connections_);
    }
    for (const auto& c : rest) {
        c->thread.join();
        ::close(c->fd);
    }
}

void Server::reapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::acceptLoop() {
    while (true) {
        {
            // A client beyond the limit waits in the listen queue, in order, until a
            // connection ends.
            std::unique_lock lock(mutex_);
            slotFree_.wait(lock, [this] {
                reapLocked();
                return stopping_ || static_cast<int>(connections_.size()) < maxConnections_;
            });
            if (stopping_) return;
        }
        std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the client gave up, or descriptors ran out for a moment
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& c = *connection;
        connections_.push_back(std::move(connection));
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void Server::serve(Connection& c) {
    Session session(instrument_);
    std::array<char, kReadSize> buffer{};
    while (true) {
        const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string answer = session.feed({buffer.data(), static_cast<std::size_t>(n)});
        if (!answer.empty() && !sendAll(c.fd, answer)) break;
    }
    ::shutdown(c.fd, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        c.finished.store(true);
    }
    slotFree_.notify_all();
}

}  // namespace kalvex::remote

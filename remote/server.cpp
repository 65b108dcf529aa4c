#include "remote/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "remote/scpi_session.h"

namespace kalvex::remote {

namespace {

constexpr std::size_t kReadSize = 4096;

// Refused clients: each is kept for a short while after its error line, reading and dropping
// what it sends, so that closing does not reset the connection before the line is read.
constexpr std::size_t kMaxRefused = 16;
constexpr auto kRefusedLinger = std::chrono::seconds(1);

// A peer that stops answering: keepalive probes after this much quiet, this often, this
// many times (about 45 s in all); and unacknowledged answers give up after the same time.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 45000;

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

void keepAlive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                 sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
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

int boundPort(int fd, std::string& where) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    where = describe(reinterpret_cast<sockaddr*>(&bound), length);
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void setPort(addrinfo* a, int port) {
    if (a->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(port);
    } else if (a->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(port);
    }
}

}  // namespace

Server::Server(Instrument& instrument, const ServerOptions& options)
    : instrument_(instrument),
      maxConnections_(options.maxConnections),
      idleTimeout_(options.idleTimeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    const std::string port = std::to_string(options.port);
    // "localhost" is the loopback of both families wherever the hosts file puts it (some
    // name only 127.0.0.1, some give ::1 first); any other name is what it resolves to.
    std::vector<std::string> names = {options.address};
    std::string lowered = options.address;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowered == "localhost") {
        names = {"127.0.0.1", "::1"};
        hints.ai_flags |= AI_NUMERICHOST;
    }
    std::vector<addrinfo*> lists;
    for (const std::string& name : names) {
        addrinfo* found = nullptr;
        const int looked = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
        if (looked == 0) {
            lists.push_back(found);
        } else if (names.size() == 1) {
            throw ServerError("cannot listen on " + name + ": " + ::gai_strerror(looked));
        }
    }
    // Every address of the name; with port 0, the rest on the port the first one got. An
    // address that cannot be bound (IPv6 switched off) is left out when another one works.
    std::string failure = "no address";
    for (addrinfo* found : lists) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (!listenFds_.empty()) setPort(a, port_);
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // An IPv6 socket takes IPv6 only, so that "::" and "0.0.0.0" (or "::1" and
            // "127.0.0.1") can be bound side by side.
            if (a->ai_family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 8) == 0) {
                std::string where;
                const int bound = boundPort(fd, where);
                if (listenFds_.empty()) port_ = bound;
                where_ += (where_.empty() ? "" : " ") + where;
                listenFds_.push_back(fd);
            } else {
                failure = std::strerror(errno);
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
    }
    if (listenFds_.empty()) {
        throw ServerError("cannot listen on " + options.address + " port " + port + ": " + failure);
    }
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        for (const int fd : listenFds_) ::close(fd);
        throw ServerError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
}

Server::~Server() {
    stop();
    for (const int fd : listenFds_) ::close(fd);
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
    using Clock = std::chrono::steady_clock;
    struct Refused {
        int fd;
        Clock::time_point until;
    };
    std::vector<Refused> refused;
    std::vector<pollfd> fds;
    const std::string busy =
        FormatError({ScpiError::System,
                     "all " + std::to_string(maxConnections_) + " connections are in use"}) +
        "\n";
    while (true) {
        fds.clear();
        fds.push_back({wakeFds_[0], POLLIN, 0});
        for (const int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
        int timeout = -1;
        const auto now = Clock::now();
        for (const Refused& r : refused) {
            fds.push_back({r.fd, POLLIN, 0});
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(r.until - now).count();
            const int ms = static_cast<int>(std::max<long long>(left, 0) + 1);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) break;
        // Refused clients: drop what they send, close at their end or after the linger.
        const std::size_t firstRefused = 1 + listenFds_.size();
        for (std::size_t k = refused.size(); k-- > 0;) {
            const pollfd& p = fds[firstRefused + k];
            bool done = Clock::now() >= refused[k].until;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::array<char, kReadSize> drop{};
                done = done || ::recv(p.fd, drop.data(), drop.size(), MSG_DONTWAIT) <= 0;
            }
            if (done) {
                ::close(refused[k].fd);
                refused.erase(refused.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (std::size_t k = 1; k < firstRefused; ++k) {
            if ((fds[k].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;  // the client gave up, or descriptors ran out for a moment
            std::lock_guard lock(mutex_);
            reapLocked();
            if (stopping_) {
                ::close(fd);
                break;
            }
            if (static_cast<int>(connections_.size()) >= maxConnections_) {
                // The line fits any socket buffer, so this send does not wait.
                ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(fd, SHUT_WR);
                if (refused.size() < kMaxRefused) {
                    refused.push_back({fd, Clock::now() + kRefusedLinger});
                } else {
                    ::close(fd);
                }
                continue;
            }
            keepAlive(fd);
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            Connection& c = *connection;
            connections_.push_back(std::move(connection));
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }
    for (const Refused& r : refused) ::close(r.fd);
}

void Server::serve(Connection& c) {
    Session session(instrument_);
    std::array<char, kReadSize> buffer{};
    const int idleMs =
        idleTimeout_.count() > 0 ? static_cast<int>(idleTimeout_.count() * 1000) : -1;
    while (true) {
        pollfd p{c.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, idleMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // idle for too long
        const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string answer = session.feed({buffer.data(), static_cast<std::size_t>(n)});
        if (!answer.empty() && !sendAll(c.fd, answer)) break;
    }
    ::shutdown(c.fd, SHUT_RDWR);
    c.finished.store(true);
}

}  // namespace kalvex::remote

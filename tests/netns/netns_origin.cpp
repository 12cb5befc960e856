// A tiny origin server for the network-namespace tests: it listens on one address and
// port, notes every connection and every request header in a log file, and answers each
// request with "origin ADDRESS got REQUEST-LINE", then closes. The answer says
// "Connection: close" unless the target holds "/keep": then the proxy may keep its client's
// connection open for the next request. The log file is created once it listens, so its
// existence says it is ready. It ends by itself after a while.
//
// Usage: netns_origin ADDRESS PORT LOGFILE
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr unsigned LifetimeSeconds = 180;
constexpr std::size_t MaxHeaderBytes = 64 * 1024;

void Note(const std::string& logPath, const std::string& text)
{
    std::ofstream log(logPath, std::ios::binary | std::ios::app);
    log << text;
}

bool SendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Serve(int fd, const std::string& address, const std::string& logPath)
{
    timeval limit{};
    limit.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buffer[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < MaxHeaderBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        Note(logPath, "no request\n");
        return;
    }
    const std::string header = in.substr(0, end + 4);
    Note(logPath, header);
    const std::string line = header.substr(0, header.find("\r\n"));
    const std::string body = "origin " + address + " got " + line;
    const bool keep = line.find("/keep") != std::string::npos;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT LOGFILE\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string logPath = argv[3];
    ::alarm(LifetimeSeconds); // never outlives the test that started it

    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1)
            return 2;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1)
            return 2;
        length = sizeof(sockaddr_in);
    }
    const int listener = ::socket(family, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == AF_INET6)
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("netns_origin: listen");
        return 1;
    }
    std::ofstream(logPath, std::ios::binary | std::ios::trunc).close(); // ready
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        Note(logPath, "connection\n");
        Serve(fd, address, logPath);
        ::close(fd);
    }
}

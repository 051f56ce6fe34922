// A plain TCP client on 127.0.0.1 for the web server's tests: sends exact
// bytes, closes its sending side, reads the answer to its end and splits it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace webtest {

// A connected socket, or -1.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{};
    limit.tv_sec = 20;  // generous: the ARM builds run under an emulator
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Everything until the server closes (or the read time-out).
inline std::string readAll(int fd) {
    std::string out;
    char piece[16384];
    while (true) {
        ssize_t got = ::recv(fd, piece, sizeof piece, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(piece, static_cast<std::size_t>(got));
    }
    return out;
}

// One whole exchange: the bytes, the sending side closed, the answer.
inline std::string exchange(int port, std::string_view request) {
    int fd = connectLoopback(port);
    if (fd < 0) return "<no connection>";
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

struct Answer {
    bool present = false;
    int status = 0;
    std::string statusLine;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string fault;  // what is malformed about it; empty when it is sound
};

// Splits an answer and checks what every answer of the server must carry:
// the five fixed headers and a Content-Length equal to the body's bytes.
inline Answer parseAnswer(const std::string& raw) {
    Answer a;
    if (raw.empty()) return a;
    a.present = true;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.fault = "no blank line";
        return a;
    }
    a.body = raw.substr(end + 4);
    std::string head = raw.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    a.statusLine = head.substr(0, lineEnd);
    if (a.statusLine.rfind("HTTP/1.1 ", 0) != 0 || a.statusLine.size() < 12) {
        a.fault = "bad status line " + a.statusLine;
        return a;
    }
    a.status = std::stoi(a.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            a.fault = "bad header line " + line;
            return a;
        }
        a.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::pair<const char*, const char*> fixed[] = {
        {"Connection", "close"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Length", nullptr},
        {"Content-Type", nullptr},
    };
    for (const auto& [name, value] : fixed) {
        if (a.headers.count(name) != 1) {
            a.fault = std::string("header ") + name + " not there exactly once";
            return a;
        }
        if (value != nullptr && a.headers.find(name)->second != value) {
            a.fault = std::string("header ") + name + " is " + a.headers.find(name)->second;
            return a;
        }
    }
    if (a.headers.find("Content-Length")->second != std::to_string(a.body.size())) {
        a.fault = "Content-Length " + a.headers.find("Content-Length")->second + " for " +
                  std::to_string(a.body.size()) + " bytes";
    }
    return a;
}

}  // namespace webtest

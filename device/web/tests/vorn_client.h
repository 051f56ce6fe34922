// The independent test client (client/vorn_client.py, the system's python3
// with hashlib, hmac and PyNaCl) as a child that takes one JSON command per
// line and answers with one JSON line, so the test can read the device's PIN
// between the steps of a pairing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "device/core/json.h"

extern char** environ;

namespace webtest {

// A command (or any object) for call(), its members in the order given.
inline vorn::Json command(std::initializer_list<std::pair<const char*, vorn::Json>> members) {
    vorn::Json out(vorn::Json::Kind::Object);
    for (const auto& [key, value] : members) out.set(key, value);
    return out;
}

class VornClient {
public:
    // False when python3 or the script could not be started.
    bool start(const std::string& python, const std::string& script, int port) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        const std::string portText = std::to_string(port);
        char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                        const_cast<char*>(portText.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (spawned != 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            pid_ = -1;
            return false;
        }
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
        return in_ != nullptr && out_ != nullptr;
    }

    ~VornClient() {
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // One command; the answer object, or {"status": -1} when the child is gone.
    vorn::Json call(const vorn::Json& command) {
        vorn::Json answer(vorn::Json::Kind::Object);
        answer.set("status", -1);
        if (in_ == nullptr || out_ == nullptr) return answer;
        const std::string line = command.dump(false) + "\n";
        std::fputs(line.c_str(), in_);
        std::fflush(in_);
        std::string reply;
        int c = 0;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
        vorn::Json parsed;
        if (!vorn::Json::parse(reply, parsed)) return answer;
        return parsed;
    }

private:
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

}  // namespace webtest

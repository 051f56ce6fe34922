// A child process spoken to by lines on its standard input and output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "desktop/base/utf16.h"
#include "desktop/link/tests/loopback_ports.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora::linktest {

#ifdef _WIN32
// The tests run under wine, which starts the host's own Python for a Unix
// path; VELMORA_TEST_PYTHON names another.
inline const std::string python_program = [] {
  const char* named = std::getenv("VELMORA_TEST_PYTHON");
  return std::string(named && *named ? named : "Z:\\usr\\bin\\python3");
}();

// Sets (or, given an empty value, removes) an environment variable.
inline void set_variable(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

// Wine hands a Unix child no pipe ends, so the child's standard input and
// output are one loopback connection instead: a short Python prologue
// connects back and runs the program on it.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    std::uint16_t port = 0;
    sockets::Socket listener = loopback_socket(port);
    if (::listen(listener.get(), 1) != 0 || argv.size() < 2) return;
    const std::string prologue =
        "import os,runpy,socket,sys;s=socket.create_connection(('127.0.0.1',int(sys.argv[1])));"
        "os.dup2(s.fileno(),0);os.dup2(s.fileno(),1);sys.argv=sys.argv[2:];"
        "runpy.run_path(sys.argv[0],run_name='__main__')";
    std::string line = quoted(argv[0]) + " -c " + quoted(prologue) + " " + std::to_string(port);
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + quoted(argv[i]);
    std::wstring command = shell::wide(line);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process)) {
      return;
    }
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    const sockets::Native native = listener.get();
    // Accepting is a read on the listener; select reports it as writable
    // only for connects, so wait for it directly with a deadline.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native, &readable);
    timeval wait{30, 0};
    if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return;
    channel_ = sockets::Socket(::accept(native, nullptr, nullptr));
  }
  ~LineChild() {
    // Closing the connection ends the child's input, and with it the child.
    channel_ = sockets::Socket();
    if (process_) {
      ::WaitForSingleObject(process_, 5000);
      ::CloseHandle(process_);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  std::string read_line() {
    // Received in large pieces: answers can be megabytes long.
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char piece[65536];
      const int got = channel_.ok() ? ::recv(channel_.get(), piece, sizeof piece, 0) : 0;
      if (got <= 0) return std::exchange(pending_, std::string());
      pending_.append(piece, static_cast<std::size_t>(got));
    }
  }
  void write_line(const std::string& line) {
    const std::string out = line + "\n";
    for (std::size_t sent = 0; channel_.ok() && sent < out.size();) {
      const int n = ::send(channel_.get(), out.data() + sent, static_cast<int>(out.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  // Quoted for the command-line splitting of Windows programs.
  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (const char c : text) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      out.push_back(c);
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
  }

  HANDLE process_ = nullptr;
  sockets::Socket channel_;
  std::string pending_;
};
#else
inline const std::string python_program = "/usr/bin/python3";

// Sets (or, given an empty value, removes) an environment variable.
inline void set_variable(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

// A child process spoken to by lines on its standard input and output.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~LineChild() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  std::string read_line() {
    std::string line;
    if (!from_) return line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  void write_line(const std::string& line) {
    if (!to_) return;
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};
#endif

}  // namespace velmora::linktest

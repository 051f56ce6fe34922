// A child program for the runner's tests; its first argument picks what it does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Acts out one child process behaviour per run: awkward output, a chosen exit code, its
// environment, lingering descendants or a huge file. Output goes straight through write, so
// nothing waits in a stdio buffer when a process forks or is killed. The modes that leave
// processes running record their pids in the file named by the second argument.
extern char** environ;

namespace {

// A pipe may take only part of the data, so the rest is retried; an error ends the attempt
// silently.
void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void append_pid(const char* file) {
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  put(fd, std::to_string(::getpid()) + "\n");
  ::close(fd);
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lines") {
    put(1, "crlf\r\nlf\nlone\rcr\r\nlast");
    return 0;
  }
  if (mode == "long") {
    put(1, std::string(5000, 'z') + "\n" + std::string(1998, 'y') + "\xe2\x82\xac" + "\r\n");
    return 0;
  }
  if (mode == "bad-stderr") {
    put(2, "e1\n\xff bad\ne2\n");
    put(1, "o1\no2\n");
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e; ++e) put(1, std::string(*e) + "\n");
    char cwd[4096];
    put(1, std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "grandchild") {
    // Leaves a child behind that holds none of the output pipes.
    if (::fork() == 0) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // Recorded after the redirection, so once the parent sees the file and exits, the pipes are
      // already released.
      append_pid(argv[2]);
      sleep_forever();
    }
    while (::access(argv[2], F_OK) != 0) ::usleep(1000);
    return 0;
  }
  if (mode == "tree") {
    // A grandchild that keeps the pipes open, then both wait.
    append_pid(argv[2]);
    if (::fork() == 0) {
      append_pid(argv[2]);
      sleep_forever();
    }
    put(1, "started\n");
    sleep_forever();
  }
  if (mode == "big-file") {
    int fd = ::open(argv[2], O_CREAT | O_WRONLY, 0644);
    // Extends the file to 600 MiB without writing data.
    if (fd < 0 || ::ftruncate(fd, 600ll << 20) != 0) return 2;
    ::close(fd);
    sleep_forever();
  }
  return 3;
}

#include "device/core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "device/core/fault_hook.h"
#include "device/core/paths.h"
#include "device/core/random.h"
#include "device/core/text.h"

namespace vorn {

namespace {

constexpr std::size_t kChunk = 65536;

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string systemText(int code) { return std::strerror(code); }

// Writes everything; false on an error or a write that makes no progress.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = injectedFault("write") ? -1 : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a file for reading only when it is a regular file. A pipe or device
// node would block the open or every read forever, so it is opened without
// waiting and refused: -2 then, -1 with errno when the system refuses.
// `st` receives its status.
constexpr int kNotRegular = -2;

int openRegularFile(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegular;
    }
    // Reads of the file itself wait as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int openRegularFile(const std::string& path) {
    struct stat st {};
    const int fd = openRegularFile(path, st);
    return fd >= 0 ? fd : -1;
}

bool readFile(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    struct stat st {};
    const int fd = openRegularFile(path, st);
    if (fd < 0) return false;
    if (st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)) + kChunk);
    }
    bool ok = true;
    while (true) {
        const std::size_t before = out.size();
        out.resize(before + kChunk);
        const ssize_t n = ::read(fd, out.data() + before, kChunk);
        if (n < 0 && errno == EINTR) {
            out.resize(before);
            continue;
        }
        if (n < 0) {
            // A read error is no end of file: a cut text must not pass for the file.
            out.resize(before);
            ok = false;
            break;
        }
        if (n == 0) {
            out.resize(before);
            break;
        }
        if (before + static_cast<std::size_t>(n) > limit) {
            out.resize(before);
            ok = false;
            break;
        }
        out.resize(before + static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
    const std::string temp = path + ".tmp" + randomHex(3);
    // A fresh file only: a file or link already under that name would keep
    // its own mode and owner, and a credential file must get ours.
    const int fd = injectedFault("open") ? -1
                                         : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                  static_cast<mode_t>(mode));
    if (fd < 0) return false;
    if (!writeAll(fd, content.data(), content.size())) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // Bytes that may not have reached the card must never replace a good file.
    const bool synced = !injectedFault("fsync") && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        ::unlink(temp.c_str());
        return false;
    }
    if (injectedFault("rename") || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRealFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool makeDirs(const std::string& path) {
    if (path.empty() || isDirectory(path)) return true;
    const std::string parent = parentPath(path);
    if (!parent.empty() && parent != path && !makeDirs(parent)) return false;
    if (!injectedFault("mkdir") && ::mkdir(path.c_str(), 0755) == 0) return true;
    // Another writer may have made it meanwhile, or the path ended in "/".
    return isDirectory(path);
}

namespace {

// The parts of `path` below `root` with their full paths, top first; false
// when `path` does not lie below `root`.
bool pathsBelow(const std::string& root, const std::string& path, std::vector<std::string>& out) {
    out.clear();
    const std::string prefix = endsWith(root, "/") ? root : root + "/";
    if (root.empty() || !startsWith(path, prefix)) return false;
    std::string current = root;
    for (const std::string& part : split(std::string_view(path).substr(prefix.size()), '/')) {
        if (part.empty()) continue;
        current = joinPath(current, part);
        out.push_back(current);
    }
    return !out.empty();
}

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string linkOnTheWay(const std::string& root, const std::string& path) {
    std::vector<std::string> parts;
    if (!pathsBelow(root, path, parts)) return path;
    for (const std::string& part : parts) {
        if (isSymbolicLink(part)) return part;
        if (!pathExists(part)) break;
    }
    return "";
}

bool makeRealDirs(const std::string& root, const std::string& path) {
    std::vector<std::string> parts;
    if (!pathsBelow(root, path, parts) || !makeDirs(root)) return false;
    for (const std::string& part : parts) {
        if (isRealDirectory(part)) continue;
        // Whatever stands there already is no folder of the drive's own.
        if (pathExists(part)) return false;
        if (!injectedFault("mkdir")) ::mkdir(part.c_str(), 0755);
        // Made here or by another writer meanwhile: either way it must be a folder, not a link.
        if (!isRealDirectory(part)) return false;
    }
    return true;
}

bool removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISDIR(st.st_mode)) return !injectedFault("unlink") && ::unlink(path.c_str()) == 0;
    bool ok = true;
    for (const std::string& name : listDir(path, false)) {
        if (!removeTree(path + "/" + name)) ok = false;
    }
    if (injectedFault("rmdir") || ::rmdir(path.c_str()) != 0) ok = false;
    return ok;
}

std::vector<std::string> listDir(const std::string& path, bool foldersOnly) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (foldersOnly && !isDirectory(path + "/" + name)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool renamePath(const std::string& from, const std::string& to, std::string* error) {
    if (!injectedFault("rename") && ::rename(from.c_str(), to.c_str()) == 0) return true;
    const int code = errno;
    setError(error, format("rename %s -> %s: %s", from.c_str(), to.c_str(), std::strerror(code)));
    return false;
}

bool copyTree(const std::string& source, const std::string& target, std::string* error) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        setError(error, "missing " + source);
        return false;
    }
    if (S_ISLNK(st.st_mode)) return true;
    // Pipes, sockets and device nodes hold no content to copy and would hang
    // the copy; they are skipped like links, and stay in the source.
    if (S_ISREG(st.st_mode)) return copyFile(source, target, error);
    if (!S_ISDIR(st.st_mode)) return true;
    if (!makeDirs(target)) {
        setError(error, "mkdir " + target);
        return false;
    }
    for (const std::string& name : listDir(source, false)) {
        if (!copyTree(source + "/" + name, target + "/" + name, error)) return false;
    }
    return true;
}

std::uint64_t treeSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    std::uint64_t total = 0;
    for (const std::string& name : listDir(path, false)) total += treeSize(path + "/" + name);
    return total;
}

bool copyFile(const std::string& source, const std::string& target, std::string* error) {
    struct stat st {};
    const int in = openRegularFile(source, st);
    if (in < 0) {
        const std::string why = in == kNotRegular ? std::string("not a regular file") : systemText(errno);
        setError(error, "open " + source + ": " + why);
        return false;
    }
    const mode_t mode = st.st_mode & 0777;
    const int out =
        injectedFault("open") ? -1 : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        setError(error, "create " + target + ": " + systemText(errno));
        ::close(in);
        return false;
    }
    // One buffer on the heap: the caller's thread may have a small stack.
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    bool atEnd = false;
    int code = 0;
    while (true) {
        const ssize_t n = ::read(in, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            atEnd = true;
            break;
        }
        if (n < 0 || !writeAll(out, buffer.get(), static_cast<std::size_t>(n))) {
            code = errno;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && atEnd) {
        code = errno;
        atEnd = false;
    }
    if (!atEnd) {
        setError(error, "copy " + source + ": " + systemText(code));
        return false;
    }
    return true;
}

bool diskUsage(const std::string& path, std::uint64_t& freeBytes, std::uint64_t& totalBytes) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * static_cast<std::uint64_t>(vfs.f_frsize);
    return true;
}

bool syncFileSystem(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, systemText(errno));
        return false;
    }
    const bool synced = !injectedFault("syncfs") && ::syncfs(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!synced) setError(error, systemText(code));
    return synced;
}

}  // namespace vorn

// File and folder helpers over the POSIX calls. None of them throws for a
// file-system failure: each reports false (or an empty result) and, where it
// takes one, an error text that it writes only on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// Whole file into `out`. False when the file cannot be opened or read, is no
// regular file (a pipe or device node), or is larger than `limit` bytes (a
// file of exactly the limit is read).
bool readFile(const std::string& path, std::string& out, std::size_t limit);
// A descriptor for reading a regular file, or -1. A pipe or device node (a
// drive may carry any) is refused at once instead of blocking the caller.
int openRegularFile(const std::string& path);
// Replaces the file through a temporary file beside it, so readers see the
// old or the new content, never a part. The result has the given mode (umask
// applies); the temporary file is created with it, so a credential is never
// readable by others, not even for a moment.
bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0644);

bool pathExists(const std::string& path);       // lstat: a dangling link exists
bool isDirectory(const std::string& path);      // stat: links are followed
bool isRegularFile(const std::string& path);    // stat
bool isRealDirectory(const std::string& path);  // lstat: a link to a folder is none
bool isRealFile(const std::string& path);       // lstat: a link to a file is none
std::uint64_t fileSize(const std::string& path);  // 0 when stat fails
bool sameFile(const std::string& a, const std::string& b);

// Creates the folder and its missing parents with mode 0755.
bool makeDirs(const std::string& path);
// The first path below `root` on the way down to `path` (`path` included)
// that is a symbolic link, or "" when there is none. `root` itself, a drive's
// mount point, is trusted; the walk ends where the path stops existing. A
// `path` that does not lie below `root` is returned as it is.
std::string linkOnTheWay(const std::string& root, const std::string& path);
// makeDirs below `root` without following a link: each missing part is made
// with mkdir (mode 0755) and must then be a real folder (isRealDirectory),
// so a link planted on the way is never written through. `root` itself is
// trusted and made as makeDirs makes it. False as well when `path` does not
// lie below `root`.
bool makeRealDirs(const std::string& root, const std::string& path);
// Removes as much as it can; links are removed, never followed. A missing path is true.
bool removeTree(const std::string& path);
// Entry names without "." and "..", sorted by their bytes; empty when the
// folder cannot be opened. With foldersOnly, only entries that are folders
// (or links to folders).
std::vector<std::string> listDir(const std::string& path, bool foldersOnly);
bool renamePath(const std::string& from, const std::string& to, std::string* error = nullptr);
// Copies files and folders; symbolic links, pipes, sockets and device nodes
// are skipped. Stops at the first failure and leaves what it copied.
bool copyTree(const std::string& source, const std::string& target, std::string* error = nullptr);
// Bytes of the regular files in a tree: what copyTree copies of it.
std::uint64_t treeSize(const std::string& path);
// Copies one regular file with the source's permission bits (an existing
// target keeps its own); anything else is refused.
bool copyFile(const std::string& source, const std::string& target, std::string* error = nullptr);
// Bytes available to unprivileged users and the file system's size; the
// outputs stay untouched on failure.
bool diskUsage(const std::string& path, std::uint64_t& freeBytes, std::uint64_t& totalBytes);
// Flushes the whole file system that holds the path (after an install onto a
// card). False, with the system's text, when the path cannot be opened or the
// file system reports a write that failed (a full thin volume, a dying card):
// data it accepted may then never reach the drive.
bool syncFileSystem(const std::string& path, std::string* error = nullptr);

}  // namespace vorn

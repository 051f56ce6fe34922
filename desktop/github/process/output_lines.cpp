/*
 * Turns a running program's output bytes into bounded lines of text and measures what it writes to
 * disk. LineCutter takes chunks through feed, checks them as UTF-8 byte by byte and hands finished
 * lines to a callback; end must follow the last feed to deliver a line that has no line feed.
 * KeptLines passes lines on and stores those that fit. output_limits walks the watched folders
 * afresh on each call and returns a message once a limit is passed.
 */
#include "desktop/github/process/output_lines.h"

#include <limits>

namespace velmora::github::build {

// The output watch and the line cut belong with the contained run: every
// run checks the one and cuts its lines with the other.
std::optional<std::string> output_limits(const OutputWatch& watch) {
  std::uint64_t paths = 0;
  std::uint64_t total = 0;
  for (const auto& folder : watch.folders) {
    std::vector<std::filesystem::path> stack{folder};
    while (!stack.empty()) {
      std::filesystem::path path = std::move(stack.back());
      stack.pop_back();
      // One count runs across the watched folders together and includes folders and links, so it
      // bounds the walk itself.
      if (++paths > watch_max_paths) return "the compiler wrote too many files";
      std::error_code error;
      const auto status = std::filesystem::symlink_status(path, error);
      // Files can come and go while the walk runs, so an entry that has vanished or cannot be read
      // is passed over, not reported.
      if (error || status.type() == std::filesystem::file_type::not_found) continue;
      if (std::filesystem::is_symlink(status)) continue;
      if (std::filesystem::is_directory(status)) {
        for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
          stack.push_back(it->path());
        continue;
      }
      if (!std::filesystem::is_regular_file(status)) continue;
      const std::uint64_t size = std::filesystem::file_size(path, error);
      if (error) continue;
      if (size > watch.max_file_bytes)
        return "the compiler output is unreasonably large (a file of more than " +
               std::to_string(watch.max_file_bytes / 1048576) + " MB)";
      // The sum stops at the largest 64-bit value, so it cannot wrap round to a small total that
      // would pass the test below.
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
      if (total > watch.max_total_bytes)
        return "the compiler output is unreasonably large (more than " +
               std::to_string(watch.max_total_bytes / 1048576) + " MB in all)";
    }
  }
  return std::nullopt;
}

std::string cut_line(std::string_view line) {
  if (line.size() <= max_line_bytes) return std::string(line);
  // line[end] exists because the line is longer than the limit. If a three-byte character starts
  // one byte before the limit, line[end] is its second byte, so end steps back once and the whole
  // character is dropped.
  std::size_t end = max_line_bytes;
  // Back to the start of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end)) + "\u2026";
}

}  // namespace velmora::github::build

namespace velmora::github::process {

bool LineCutter::feed(std::string_view bytes, const OnLine& line) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\n' && need_ == 0) {
      line(finish(true));
      continue;
    }
    if (!valid(byte)) return false;
    // Bytes past the cap are dropped but still counted in total_, so finish knows the line was too
    // long while memory stays bounded.
    if (pending_.size() < build::max_line_bytes + 2) pending_.push_back(static_cast<char>(byte));
    last_ = byte;
    ++total_;
  }
  return true;
}

void LineCutter::end(const OnLine& line) {
  if (total_ > 0 && need_ == 0) line(finish(false));
}

std::string LineCutter::finish(bool by_line_feed) {
  std::uint64_t length = total_;
  // For "ab\r\n" total_ is 3, length becomes 2 and the resize below removes the "\r".
  if (by_line_feed && last_ == '\r') --length;
  std::string text = std::move(pending_);
  pending_.clear();
  total_ = 0;
  last_ = 0;
  if (text.size() > length) text.resize(length);
  // Only the first 2001 bytes decide where a long line is cut.
  return length <= build::max_line_bytes ? text : build::cut_line(text);
}

bool LineCutter::valid(unsigned char byte) {
  if (need_ == 0) {
    if (byte < 0x80) return true;
    if (byte >= 0xC2 && byte <= 0xDF) return expect(1, 0x80, 0xBF);
    // Some lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to exclude overlong
    // forms, 0xED to exclude surrogates, 0xF4 to stop at U+10FFFF.
    if (byte >= 0xE0 && byte <= 0xEF) return expect(2, byte == 0xE0 ? 0xA0 : 0x80, byte == 0xED ? 0x9F : 0xBF);
    if (byte >= 0xF0 && byte <= 0xF4) return expect(3, byte == 0xF0 ? 0x90 : 0x80, byte == 0xF4 ? 0x8F : 0xBF);
    return false;
  }
  if (byte < low_ || byte > high_) return false;
  low_ = 0x80;
  high_ = 0xBF;
  --need_;
  return true;
}

bool LineCutter::expect(int need, unsigned char low, unsigned char high) {
  need_ = need;
  low_ = low;
  high_ = high;
  return true;
}

void KeptLines::add(std::string line) {
  if (request_.on_line) request_.on_line(line);
  // The 1 is room for the line feed: 1048570 kept bytes and a line of 5 give exactly 1048576. A
  // line that does not fit is skipped, and a shorter one after it may still be kept.
  if (kept_.size() + line.size() <= kept_output_limit - 1) {
    kept_ += line;
    kept_ += '\n';
  }
}

std::optional<std::string> check_limits(const RunRequest& request) {
  if (request.watch == nullptr) return std::nullopt;
  return build::output_limits(*request.watch);
}

std::string time_limit_text(std::chrono::nanoseconds limit) {
  auto minutes = std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 60;
  return "the compiler took longer than " + std::to_string(minutes) + " minutes and was stopped";
}

}  // namespace velmora::github::process

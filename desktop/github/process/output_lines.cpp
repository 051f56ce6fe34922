#include "desktop/github/process/output_lines.h"

namespace velmora::github::process {

bool LineCutter::feed(std::string_view bytes, const OnLine& line) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\n' && need_ == 0) {
      line(finish(true));
      continue;
    }
    if (!valid(byte)) return false;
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

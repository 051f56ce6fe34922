// Pasted repository links: any text is read or refused with the one
// invalid_input message, and what is read keeps every name rule.
#include <cstdint>
#include <string_view>

#include "desktop/github/link.h"
#include "fuzz/check.h"

using namespace velmora::github::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = parse_repo_link(text);
  if (!link) {
    fuzz::check(link.error().code == velmora::ErrorCode::InvalidInput && !link.error().params);
    fuzz::check(link.error().message.starts_with("not a GitHub repository link ("));
    return 0;
  }
  fuzz::check(is_valid_owner(link->owner) && is_valid_repo_name(link->repo));
  // A link carries a tree path or a tag, never both, and the next check ties tree_ref to the tree:
  // it is set exactly when the tree has segments.
  fuzz::check(link->tree.empty() || !link->tag);
  fuzz::check(link->tree_ref.has_value() == !link->tree.empty());
  if (link->tag) fuzz::check(is_valid_tag(*link->tag));
  std::size_t joined = 0;
  for (const auto& segment : link->tree) {
    fuzz::check(is_valid_segment(segment));
    // The extra one stands for a slash after each segment, so "main" and "src" count 5 + 4 = 9,
    // one more than the 8 characters of "main/src".
    joined += segment.size() + 1;
  }
  fuzz::check(joined <= 511);
  const auto candidates = tree_ref_candidates(*link, 1, link->tree.size());
  fuzz::check(candidates.size() == link->tree.size());
  // There is one candidate per tree segment, so a link with no tree gives an empty list and back()
  // must not be called on it. The last candidate leaves no folder over.
  if (!candidates.empty()) fuzz::check(candidates.back().folder.empty());
  return 0;
}

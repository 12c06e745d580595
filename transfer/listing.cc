#include "transfer/listing.h"

#include <re2/re2.h>

#include "core/format.h"

namespace qor {

Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : patterns) {
    RE2 re(pattern, options);
    if (!re.ok()) {
      return Status::Error(Format("regex pattern: %s is invalid. Error: %s", pattern, re.error()));
    }
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re)) return true;
  }
  return false;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor

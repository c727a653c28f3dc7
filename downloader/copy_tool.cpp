/*
 * Holds the definition of runCopy, the function declared in copy_tool.h.
 */
#include "copy_tool.h"

namespace downloader {

CopyOutcome runCopy(std::string_view, std::string_view) { return {}; }

}  // namespace downloader

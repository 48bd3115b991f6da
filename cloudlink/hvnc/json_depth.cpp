/*
 * Counts brackets outside JSON strings in one pass and returns false as soon as the open arrays
 * and objects pass maxDepth. Inside a string, a backslash skips the next character, so an escaped
 * quote never ends the string.
 */
#include "cloudlink/hvnc/json_depth.h"

namespace hvnc {

bool JsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace hvnc

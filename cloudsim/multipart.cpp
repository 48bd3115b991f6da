/*
 * Splits multipart/form-data bodies by hand. MultipartBoundary takes the boundary parameter from a
 * Content-Type value. ParseMultipart then walks the body from delimiter to delimiter, reading each
 * part's header lines up to a blank line and its content up to the next CRLF-prefixed delimiter.
 * The helpers give case-insensitive prefix tests, whitespace trimming and a quote-aware lookup of
 * key=value parameters, and a malformed body yields nullopt with a short reason in problem.
 */
#include "cloudsim/multipart.h"

#include <cctype>

namespace cloudsim {
namespace {

// Compares only the first prefix.size() bytes, case-folded per byte; callers that need the whole
// name to match check the length first.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The value of `key=` among "; "-separated parameters, quoted or not.
std::optional<std::string> Parameter(std::string_view parameters, std::string_view key) {
  while (!parameters.empty()) {
    size_t end = 0;
    bool quoted = false;
    // A ';' between double quotes does not end the item, so filename="a;b.txt" stays one value.
    while (end < parameters.size() && (quoted || parameters[end] != ';')) {
      if (parameters[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string_view item = Trim(parameters.substr(0, end));
    // Also skips the ';' that ended the item, unless the item ran to the end of the text.
    parameters.remove_prefix(end == parameters.size() ? end : end + 1);
    size_t equals = item.find('=');
    // Items with no '=', such as a bare "form-data", are passed over.
    if (equals == std::string_view::npos) continue;
    std::string_view name = Trim(item.substr(0, equals));
    std::string_view value = Trim(item.substr(equals + 1));
    // The whole name must match ignoring case, so "boundaryx" is not taken for "boundary".
    if (name.size() != key.size() || !StartsWithNoCase(name, key)) continue;
    // Only one pair of surrounding quotes is removed; backslash escapes inside are kept as they
    // are.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  size_t semicolon = contentType.find(';');
  // Needs both a ';' and the form-data type, so a bare "multipart/form-data" with no parameters
  // has no boundary.
  if (semicolon == std::string_view::npos || !StartsWithNoCase(Trim(contentType), "multipart/form-data")) {
    return std::nullopt;
  }
  auto boundary = Parameter(contentType.substr(semicolon + 1), "boundary");
  // An empty boundary or one over 200 characters is refused.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                    std::string* problem) {
  const std::string first = "--" + std::string(boundary);
  // Every delimiter after the first includes the CRLF before it, so that line break is never
  // counted as part content.
  const std::string delimiter = "\r\n" + first;
  std::vector<FormPart> parts;
  // The body starts with the first delimiter (an optional preamble ends with CRLF before it).
  size_t position = body.starts_with(first) ? 0 : body.find(delimiter);
  if (position == std::string_view::npos) {
    *problem = "the body has no boundary";
    return std::nullopt;
  }
  // Moves past whichever form matched: "--b" at offset 0, or "\r\n--b" at the end of a preamble.
  position += position == 0 && body.starts_with(first) ? first.size() : delimiter.size();
  while (true) {
    std::string_view rest = body.substr(position);
    // Anything after the closing "--" is ignored.
    if (rest.starts_with("--")) return parts;  // the closing delimiter
    if (!rest.starts_with("\r\n")) {
      *problem = "a boundary is not followed by a line break";
      return std::nullopt;
    }
    position += 2;
    FormPart part;
    // Header lines up to an empty line.
    while (true) {
      size_t end = body.find("\r\n", position);
      if (end == std::string_view::npos) {
        *problem = "a part's headers do not end";
        return std::nullopt;
      }
      std::string_view line = body.substr(position, end - position);
      position = end + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        *problem = "a part header has no colon";
        return std::nullopt;
      }
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      // The length test turns the prefix check into an exact, case-insensitive match on the header
      // name.
      if (name.size() == 19 && StartsWithNoCase(name, "Content-Disposition")) {
        size_t semicolon = value.find(';');
        if (!StartsWithNoCase(value, "form-data") || semicolon == std::string_view::npos) {
          *problem = "a part is not form data";
          return std::nullopt;
        }
        // A missing name or filename becomes an empty string rather than an error.
        part.name = Parameter(value.substr(semicolon + 1), "name").value_or("");
        part.filename = Parameter(value.substr(semicolon + 1), "filename").value_or("");
      } else if (name.size() == 12 && StartsWithNoCase(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    // Content runs up to the next CRLF plus delimiter, so it may hold any bytes except that
    // sequence. For example, with boundary b the content "x" appears in the body as "x\r\n--b".
    size_t end = body.find(delimiter, position);
    if (end == std::string_view::npos) {
      *problem = "a part does not end with a boundary";
      return std::nullopt;
    }
    part.content = std::string(body.substr(position, end - position));
    parts.push_back(std::move(part));
    position = end + delimiter.size();
  }
}

}  // namespace cloudsim

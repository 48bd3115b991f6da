// A multipart/form-data reader for crash uploads. The HTTP library's own parser drops the name of
// a part whose Content-Disposition ends in "; " (as the crash reporter writes it), so the crash
// endpoint reads the raw body and splits it here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudsim {

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

// The boundary parameter of a multipart/form-data content type, or nullopt when it has none.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The parts of a body, or nullopt with `problem` set when the body is not well-formed.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                    std::string* problem);

}  // namespace cloudsim

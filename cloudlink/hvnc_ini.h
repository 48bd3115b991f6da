// hvnc.ini, the configuration of the network component (format in PROTOCOL.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

struct HvncSettings {
  std::string endpoint;
  std::optional<std::string> caFile;  // absolute; relative paths are taken from the ini's folder
  unsigned connectTimeoutMs = 5000;
  unsigned pollSeconds = 25;
  unsigned maxBackoffSeconds = 30;
};

// Reads and checks the file. Every failure is a CNPLibraryErrorDomain configuration error whose
// description names the file (and the line or key at fault).
std::optional<HvncSettings> ReadHvncIni(const std::string& path, HVError* error = nullptr);
std::optional<HvncSettings> ParseHvncIni(std::string_view text, const std::string& path, HVError* error = nullptr);

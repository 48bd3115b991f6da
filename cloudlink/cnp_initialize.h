// Start and end of the cloud connection library.
#pragma once

#include <functional>
#include <string>

#include "platform/core/error.h"

// Receives the library's messages: level index 0 error, 1 warning, 2 info, 3 debug, 4 trace. Called
// on any thread.
using CNPLogCallback = std::function<void(int levelIndex, const std::string& message)>;

// Loads the network component (libhvnc.so at `libraryPath`) and reads its configuration (hvnc.ini
// at `configPath`). Call once before anything else; false with an error naming the file at fault
// when either cannot be used, or when the library is initialized already.
bool CNPInitialize(const std::string& libraryPath, const std::string& configPath, const std::string& clientId,
                   HVError* error, CNPLogCallback logCallback);

// Stops the push channel and releases the network component (once the requests still running have
// finished). Requests made afterwards fail with "not initialized".
void CNPFinalize();

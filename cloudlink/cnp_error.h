// Error domains of the cloud connection library.
#pragma once

#include <string_view>

// Errors the cloud service itself answered with. 32004: the credentials are no longer valid;
// 32005: a service error whose user info "data" holds the service's own {"code": n}.
inline constexpr std::string_view CNPServiceErrorDomain = "CNPServiceErrorDomain";
inline constexpr int kCNPServiceErrorInvalidCredentials = 32004;
inline constexpr int kCNPServiceErrorService = 32005;
// The user-info key of a service error's "data".
inline constexpr std::string_view kCNPServiceErrorDataKey = "data";

// Failures on the way to the service and back (no answer of the service itself).
inline constexpr std::string_view CNPTransportErrorDomain = "CNPTransportErrorDomain";
enum CNPTransportError {
  kCNPTransportErrorConnection = 1,  // no connection, TLS failure, connection dropped
  kCNPTransportErrorTimeout = 2,     // the request's time-out passed
  kCNPTransportErrorHTTPStatus = 3,  // an HTTP status other than 200
  kCNPTransportErrorBadReply = 4,    // not JSON, wrong shape, or too large
};

// Misuse and set-up failures of the library itself.
inline constexpr std::string_view CNPLibraryErrorDomain = "CNPLibraryErrorDomain";
enum CNPLibraryError {
  kCNPLibraryErrorNotInitialized = 1,
  kCNPLibraryErrorLoadFailed = 2,         // the network component could not be loaded
  kCNPLibraryErrorConfiguration = 3,      // hvnc.ini missing or invalid
  kCNPLibraryErrorAlreadyInitialized = 4,
  kCNPLibraryErrorInvalidArgument = 5,
};

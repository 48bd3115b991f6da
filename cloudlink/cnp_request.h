// Synchronous requests to the cloud's services.
//
// One shared object per process. Every call blocks until the reply, an error or the time-out, and
// returns a dictionary or array, or nullopt with an error (cnp_error.h). Any number of threads may
// call at once; connections to the cloud are reused between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudlink/cnp_identity.h"
#include "cloudlink/cnp_push.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

// One call of askService(service, method, source, message, destination, timeout).
struct CNPAskServiceCall {
  std::string service;
  std::string method;
  std::optional<CNPSource> source;
  cv::Value message;  // a dictionary, or null for none
  std::optional<CNPDestination> destination;
  unsigned timeout = 0;  // milliseconds
};

using CNPAskServiceFunction = std::function<std::optional<cv::Value>(const CNPAskServiceCall& call, HVError* error)>;
// Wraps every askService call: gets the call, the caller's error out-parameter (may be null) and
// the library's own implementation, and returns what the caller gets.
using CNPAskServiceWrapper = std::function<std::optional<cv::Value>(
    const CNPAskServiceCall& call, HVError* error, const CNPAskServiceFunction& original)>;

class CNPRequest {
 public:
  static constexpr unsigned kDefaultTimeout = 30000;  // milliseconds

  static CNPRequest& sharedInstance();

  // Milliseconds; 0 restores the default.
  unsigned timeout() const;
  void setTimeout(unsigned milliseconds);

  // The identity sent with requests that name none of their own.
  std::optional<CNPSource> source() const;
  void setSource(std::optional<CNPSource> source);

  // Observers of `source`: called with the new value after every setSource, on the thread that set
  // it, outside the object's lock.
  using SourceObserver = std::function<void(const std::optional<CNPSource>& source)>;
  uint64_t addSourceObserver(SourceObserver observer);
  void removeSourceObserver(uint64_t token);

  // The shorter forms send the shared source, no destination and the shared time-out; all of them
  // go through the seven-argument form, and so through the wrapper.
  std::optional<cv::Value> askService(const std::string& service, const std::string& method, HVError* error);
  std::optional<cv::Value> askService(const std::string& service, const std::string& method, const cv::Value& message,
                                      HVError* error);
  std::optional<cv::Value> askService(const std::string& service, const std::string& method, const cv::Value& message,
                                      const std::optional<CNPDestination>& destination, HVError* error);
  std::optional<cv::Value> askService(const std::string& service, const std::string& method,
                                      const std::optional<CNPSource>& source, const cv::Value& message,
                                      const std::optional<CNPDestination>& destination, unsigned timeout,
                                      HVError* error);

  // Commands pending for the shared source's device. Entries that are not well-formed commands are
  // skipped (and logged).
  std::optional<std::vector<CNPPushCommand>> getCommandsWithError(HVError* error);
  // Reports a command's outcome; the command is no longer pending afterwards.
  bool completeCommand(const std::string& commandID, const cv::Dictionary& status, HVError* error);

  // Installs the wrapper through which every askService call passes, from callers and from inside
  // the library (getCommandsWithError, completeCommand). An empty function removes it.
  void setAskServiceWrapper(CNPAskServiceWrapper wrapper);

  // The service name under which the library's own command calls pass the wrapper.
  static constexpr const char* kCommandsService = "cnp/commands";

 private:
  CNPRequest() = default;

  // The library's implementation of the seven-argument form.
  std::optional<cv::Value> perform(const CNPAskServiceCall& call, HVError* error) const;

  mutable std::mutex lock_;  // guards everything below
  unsigned timeout_ = kDefaultTimeout;
  std::optional<CNPSource> source_;
  std::map<uint64_t, std::shared_ptr<const SourceObserver>> sourceObservers_;
  uint64_t nextObserverToken_ = 1;
  std::shared_ptr<const CNPAskServiceWrapper> wrapper_;
};

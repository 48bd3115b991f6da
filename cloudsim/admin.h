// The admin interface of the local cloud, the same whether the cloud runs in this process
// (`Server`), as a child process (`ChildServer`) or elsewhere (`AdminClient`). Operations and
// their parameters are listed in README.md; the conveniences below are single calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cloudsim {

class Admin {
 public:
  virtual ~Admin() = default;

  // Runs one admin operation ("add_account", "push_event", ...): its result, or nullopt with an
  // error whose code is the HTTP status of the refusal.
  virtual std::optional<cv::Value> call(std::string_view operation, const cv::Value& parameters = {},
                                        HVError* error = nullptr) = 0;
  // Stores a file served at "/<relativePath>" (module packages, "Agent_update/update.json").
  virtual bool putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error = nullptr) = 0;

  // A user (or, with `anonymous`, partner) account that these login tokens log in to; its user
  // token, or empty on failure.
  std::string addAccount(const std::string& email, const std::vector<std::string>& loginTokens = {},
                         bool anonymous = false, HVError* error = nullptr);
  // Assigns application records to every device of an account (id, e-mail or user token) or to one
  // device; with `notify` the devices are sent "applications_list_changed".
  bool assignToAccount(const std::string& account, const cv::Array& records, bool notify = false,
                       HVError* error = nullptr);
  bool assignToDevice(const std::string& deviceID, const cv::Array& records, bool notify = false,
                      HVError* error = nullptr);
  bool pushEvent(const std::string& deviceID, const std::string& name, HVError* error = nullptr);
  // The new command's id, or empty on failure.
  std::string pushCommand(const std::string& deviceID, const std::string& name, const cv::Value& params = {},
                          HVError* error = nullptr);
  // Recorded requests of that service and method (empty: any), oldest first.
  cv::Array requests(const std::string& service = {}, const std::string& method = {});
  // The devices registered for an account (empty: all), as state objects.
  cv::Array devices(const std::string& account = {});
  // From now on the account's current user token (or the device) is answered with 32004.
  bool invalidateAccount(const std::string& account, HVError* error = nullptr);
  bool removeDevice(const std::string& deviceID, HVError* error = nullptr);
  // Requests of that service and method (empty: any) are answered with 32005 and {"code": dataCode};
  // `count` replies, or all while `count` is -1.
  bool injectServiceError(const std::string& service, const std::string& method, int64_t dataCode,
                          int64_t count = -1, HVError* error = nullptr);
  bool addFault(const cv::Value& rule, HVError* error = nullptr);
  bool clearFaults(HVError* error = nullptr);
  bool reset(HVError* error = nullptr);
};

}  // namespace cloudsim

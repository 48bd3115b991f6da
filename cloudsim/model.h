// The local cloud's state: accounts, bootstrap tokens, registered devices with their assignments,
// commands and push items, and injected faults. It is kept as one JSON document (state.json) so it
// survives restarts; the recordings of what clients sent live beside it (records.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cloudsim {

struct Account {
  std::string id;                          // the admin handle, stable across token changes
  std::string userToken;                   // current user token: the cloud user id
  std::vector<std::string> revokedTokens;  // earlier user tokens, answered with 32004
  std::vector<std::string> loginTokens;    // partner tokens that log in to this account
  std::string email;
  std::string firstName;
  std::string lastName;
  bool anonymous = false;                  // partner account
  cv::Dictionary info;                     // further fields of the user-information reply
  cv::Array apps;                          // application records assigned to every device
};

struct Bootstrap {
  std::string token;
  std::string accountID;  // empty: the reply carries no user token
  cv::Array apps;         // bootstrap records ("app_id", "app_data", "app_url", ...), as given
  cv::Value loginURL;     // null when absent; any JSON value otherwise
  cv::Value serviceID;
  cv::Dictionary extra;   // further reply fields
};

struct Command {
  std::string id;
  std::string name;
  cv::Dictionary params;
  double created = 0;
  bool completed = false;
  cv::Value status;  // the completion status the device sent
  double completedAt = 0;
};

struct PushItem {
  uint64_t seq = 0;
  std::string kind;  // "event" or "command"
  std::string name;
  std::string commandID;
  cv::Dictionary params;
};

struct Device {
  std::string id;
  std::string accountID;
  std::string hardwareID;         // the source device id it registered with
  bool removed = false;
  cv::Dictionary registration;    // the last register_agent message
  cv::Array apps;                 // device assignments; they override the account's by "app_id"
  std::vector<std::string> removedApps;  // subscriptions removed from this device
  cv::Dictionary appStates;       // "app_id" -> the last report_app_state message
  cv::Value ping;                 // the last ping message
  cv::Value deviceAccounts;       // the last set_device_accounts list
  cv::Value agentStatus;          // the last set_agent_status value
  std::vector<Command> commands;
  uint64_t lastSeq = 0;           // sequence number of the newest push item ever queued
  std::vector<PushItem> pushItems;  // items not yet acknowledged by the device
};

// A failure injected by the admin API into the replies of matching requests.
struct FaultRule {
  uint64_t id = 0;
  std::string service;   // empty: any
  std::string method;    // empty: any
  std::string endpoint;  // URL path, or a prefix ending in "*"; empty: any
  std::string kind;      // "error", "result", "delay", "drop" or "http"
  int64_t code = 32005;  // error: the service error code
  std::string message;   // error: its message
  cv::Value data;        // error: its "data"
  double seconds = 0;    // delay
  cv::Value result;      // result: the reply's "result" (CNP) or the whole body (other endpoints)
  int status = 500;      // http: the HTTP status
  std::string body;      // http: the body text
  int64_t bodySize = 0;  // http: a body of this many bytes instead
  int64_t remaining = -1;  // replies still to affect; -1: all

  bool matches(std::string_view endpointPath, std::string_view serviceName, std::string_view methodName) const;
};

struct State {
  uint32_t epoch = 0;  // changes at every reset; part of every push cursor
  uint64_t nextID = 1;
  int pollSeconds = 25;
  std::vector<Account> accounts;
  std::vector<Bootstrap> bootstraps;
  std::vector<Device> devices;
  std::vector<FaultRule> faults;
};

// Recordings, newest last, each list bounded.
struct Records {
  uint64_t nextSeq = 1;
  cv::Array requests;   // CNP requests, command calls and push polls
  cv::Array telemetry;  // event batches
  cv::Array crashes;    // crash uploads
  cv::Array tracks;     // session telemetry
  cv::Array downloads;  // static file requests
};

cv::Value Encode(const Account& account);
cv::Value Encode(const Bootstrap& bootstrap);
cv::Value Encode(const Command& command);
cv::Value Encode(const PushItem& item);
cv::Value Encode(const Device& device);
cv::Value Encode(const FaultRule& fault);
cv::Value Encode(const State& state);
cv::Value Encode(const Records& records);

// Decoders check every type and name the first offending field in the error.
std::optional<State> DecodeState(const cv::Value& value, HVError* error = nullptr);
std::optional<Records> DecodeRecords(const cv::Value& value, HVError* error = nullptr);
std::optional<FaultRule> DecodeFault(const cv::Value& value, HVError* error = nullptr);

// A random epoch other than `other`: below 2^20, so that a cursor (epoch << 32 | seq) stays an
// exact JSON number, and random, so that a cursor from another state is recognised as foreign.
uint32_t NewEpoch(uint32_t other = 0);

inline constexpr std::string_view kCloudsimErrorDomain = "com.corvane.cloudsim";

}  // namespace cloudsim

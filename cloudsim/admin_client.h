// The admin API of a running local cloud over HTTPS, trusting only the cloud's own CA.
#pragma once

#include <optional>
#include <string>

#include "cloudsim/admin.h"
#include "cloudsim/endpoint.h"

namespace cloudsim {

class AdminClient : public Admin {
 public:
  AdminClient(Endpoint endpoint, std::string adminToken);
  // The cloud whose endpoint.json and admin.token are in this state folder.
  static std::optional<AdminClient> ForStateDir(const std::string& stateDir, HVError* error = nullptr);

  std::optional<cv::Value> call(std::string_view operation, const cv::Value& parameters = {},
                                HVError* error = nullptr) override;
  bool putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error = nullptr) override;

  const Endpoint& endpoint() const { return endpoint_; }
  void setTimeout(int seconds) { timeoutSeconds_ = seconds; }

 private:
  std::optional<cv::Value> send(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& contentType, HVError* error);

  Endpoint endpoint_;
  std::string token_;
  int timeoutSeconds_ = 60;
};

}  // namespace cloudsim

// Intake of what the agent sends outside the request layer: telemetry event batches, crash
// reports and session telemetry.
#include <pugixml.hpp>

#include <cctype>

#include "cloudsim/cloud.h"
#include "cloudsim/replies.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"
#include "platform/serialization/json.h"

namespace cloudsim {
namespace {

constexpr size_t kRecordedPartLimit = 4u << 20;

Cloud::IntakeReply BadRequest(int64_t code, const std::string& message) {
  return {400, ErrorReply(code, message)};
}

bool IsValidAppID(const std::string& appID) {
  if (appID.empty() || appID.size() > 64) return false;
  for (char c : appID) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The crash description: each child of <crash> by name; "uuids" as the list of its <uuid> texts.
std::optional<cv::Value> ParseCrashXML(const std::string& xml, std::string* problem) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    *problem = cv::Format("the crash XML does not parse: %s", parsed.description());
    return std::nullopt;
  }
  pugi::xml_node crash = document.child("crashes").child("crash");
  if (!crash) {
    *problem = "the crash XML has no crashes/crash element";
    return std::nullopt;
  }
  cv::Value fields = cv::Dictionary{};
  cv::Array order;
  for (pugi::xml_node child : crash.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string name = ValidUTF8(child.name());
    order.emplace_back(name);
    if (name == "uuids") {
      cv::Array uuids;
      for (pugi::xml_node uuid : child.children("uuid")) uuids.emplace_back(ValidUTF8(uuid.text().get()));
      fields[name] = uuids;
    } else {
      fields[name] = ValidUTF8(child.text().get());
    }
  }
  fields["_order"] = order;
  return fields;
}

}  // namespace

Cloud::IntakeReply Cloud::telemetry(const cv::Value& body, const cv::Dictionary& headers) {
  const cv::Value* method = body.find("method");
  const cv::Value* data = body.find("params") ? body.find("params")->find("data") : nullptr;
  if (!method || !method->isString() || *method->string() != "addJsonEvent") {
    return BadRequest(kUnknownMethod, "Unknown method: expected \"addJsonEvent\"");
  }
  if (!data || !data->isArray()) return BadRequest(kInvalidParams, "Invalid params: \"params.data\" is not an array");
  for (const auto& event : *data->array()) {
    if (!event.isDictionary()) return BadRequest(kInvalidParams, "Invalid params: an event is not an object");
  }
  cv::Value id = body.find("id") ? *body.find("id") : cv::Value();
  record("telemetry", cv::Value::Dict({{"request_id", id}, {"headers", headers}, {"events", *data}}));
  cv::Value reply = cv::Value::Dict({{"result", cv::Value::Dict({{"total", data->array()->size()}})}});
  if (!id.isNull()) reply["id"] = id;
  return {200, reply};
}

Cloud::IntakeReply Cloud::crash(const std::string& appID, const std::vector<FormPart>& parts,
                                const cv::Dictionary& headers) {
  if (!IsValidAppID(appID)) return BadRequest(kInvalidParams, "Invalid application identifier");
  const FormPart* xmlPart = nullptr;
  cv::Array recordedParts;
  for (const auto& part : parts) {
    if (part.name == "xml" && !xmlPart) xmlPart = &part;
    cv::Value entry = cv::Value::Dict({{"name", ValidUTF8(part.name)},
                                       {"filename", ValidUTF8(part.filename)},
                                       {"content_type", ValidUTF8(part.contentType)},
                                       {"size", part.content.size()}});
    if (part.content.size() <= kRecordedPartLimit) entry["content"] = ValidUTF8(part.content);
    recordedParts.push_back(std::move(entry));
  }
  if (!xmlPart) return BadRequest(kInvalidParams, "The upload has no \"xml\" part");
  std::string problem;
  auto fields = ParseCrashXML(xmlPart->content, &problem);
  if (!fields) return BadRequest(kInvalidParams, problem);

  uint64_t crashID = record("crashes", cv::Value::Dict({{"app_id", appID},
                                                      {"headers", headers},
                                                      {"parts", recordedParts},
                                                      {"crash", *fields}}));
  return {201, cv::Value::Dict({{"id", crashID}, {"app_id", appID}, {"status", "received"}})};
}

Cloud::IntakeReply Cloud::track(std::string_view body, const cv::Dictionary& headers) {
  cv::Array items;
  cv::Array errors;
  size_t index = 0;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto item = cv::json::Parse(line);
    if (item && item->isDictionary()) {
      items.push_back(std::move(*item));
    } else {
      errors.push_back(cv::Value::Dict(
          {{"index", index}, {"statusCode", 400}, {"message", "The item is not a JSON object"}}));
    }
    ++index;
  }
  if (!items.empty()) record("tracks", cv::Value::Dict({{"headers", headers}, {"items", items}}));
  int status = errors.empty() && !items.empty() ? 200 : items.empty() ? 400 : 206;
  return {status, cv::Value::Dict({{"itemsReceived", index}, {"itemsAccepted", items.size()}, {"errors", errors}})};
}

}  // namespace cloudsim

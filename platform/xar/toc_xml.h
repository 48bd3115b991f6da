// Small pugixml helpers shared by the reader and the writer: key-path lookups on TOC elements.
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace cv::xar::toc {

// The element name without a namespace prefix ("ds:KeyInfo" gives "KeyInfo").
std::string_view LocalName(const pugi::xml_node& node);

// The first child element with this name.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view name);

// The element at a "/"-separated key path below `node`; empty when absent. An empty path is `node`.
pugi::xml_node Find(const pugi::xml_node& node, std::string_view keyPath);
// Like Find, creating missing elements.
pugi::xml_node FindOrCreate(pugi::xml_node node, std::string_view keyPath);

// The text of the element at the key path; nullopt when it is absent.
std::optional<std::string> Text(const pugi::xml_node& node, std::string_view keyPath);
std::optional<std::string> Attribute(const pugi::xml_node& node, std::string_view keyPath, std::string_view name);

}  // namespace cv::xar::toc

/*
 * Looks up and builds pugixml elements by slash-separated key paths. Find walks one segment at a
 * time through Child, which matches only element children whose full name, prefix included, equals
 * the segment. FindOrCreate follows the same walk but appends each missing element. Text and
 * Attribute read a value at the element that Find reaches.
 */
#include "platform/xar/toc_xml.h"

#include <cstring>

namespace cv::xar::toc {

// Keeps everything after the first colon; a name without one is returned whole.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::string_view(child.name()) == name) return child;
  }
  return {};
}

// Empty segments are skipped, so "a//b" and "/a/" resolve like "a/b" and "a". A failed step leaves
// a null node, which ends the loop and is returned.
pugi::xml_node Find(const pugi::xml_node& node, std::string_view keyPath) {
  pugi::xml_node current = node;
  while (current && !keyPath.empty()) {
    auto slash = keyPath.find('/');
    std::string_view part = keyPath.substr(0, slash);
    keyPath = slash == std::string_view::npos ? std::string_view{} : keyPath.substr(slash + 1);
    if (part.empty()) continue;
    current = Child(current, part);
  }
  return current;
}

// Each segment is copied into a std::string because append_child needs a null-terminated name.
// Created elements go after the parent's existing children.
pugi::xml_node FindOrCreate(pugi::xml_node node, std::string_view keyPath) {
  pugi::xml_node current = node;
  while (current && !keyPath.empty()) {
    auto slash = keyPath.find('/');
    std::string part(keyPath.substr(0, slash));
    keyPath = slash == std::string_view::npos ? std::string_view{} : keyPath.substr(slash + 1);
    if (part.empty()) continue;
    pugi::xml_node next = Child(current, part);
    if (!next) next = current.append_child(part.c_str());
    current = next;
  }
  return current;
}

// child_value is the text of the first text child. An element present with no text therefore gives
// "", not nullopt.
std::optional<std::string> Text(const pugi::xml_node& node, std::string_view keyPath) {
  pugi::xml_node found = Find(node, keyPath);
  if (!found) return std::nullopt;
  return std::string(found.child_value());
}

std::optional<std::string> Attribute(const pugi::xml_node& node, std::string_view keyPath, std::string_view name) {
  pugi::xml_node found = Find(node, keyPath);
  if (!found) return std::nullopt;
  std::string attributeName(name);
  pugi::xml_attribute attribute = found.attribute(attributeName.c_str());
  if (!attribute) return std::nullopt;
  return std::string(attribute.value());
}

}  // namespace cv::xar::toc

/*
 * Reads Branch and Revision from the main bundle's VersionControl dictionary, leaving a field
 * empty when its key or the whole dictionary is missing.
 */
#include "foundation/version_control.h"

#include "platform/bundle/bundle.h"

HVVersionControl HVMainBundleVersionControl() {
  HVVersionControl result;
  const cv::Value info = cv::Bundle::Main().infoDictionary();
  const cv::Value* control = info.find("VersionControl");
  if (!control) return result;
  if (const cv::Value* branch = control->find("Branch")) result.branch = branch->stringValue();
  if (const cv::Value* revision = control->find("Revision")) result.revision = revision->stringValue();
  return result;
}

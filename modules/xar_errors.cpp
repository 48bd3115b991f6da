/*
 * Builds an error in the xar.errors domain from a code and description, attaching the cause when
 * one is given.
 */
#include "modules/xar_errors.h"

HVError HVXARError(HVXARErrorCode code, std::string description, const HVError* underlying) {
  HVError error = HVError::WithDescription(std::string(kHVXARErrorDomain), code, std::move(description));
  if (underlying) error.setUnderlyingError(*underlying);
  return error;
}

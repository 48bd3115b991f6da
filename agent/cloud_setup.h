// The agent's connection to the cloud: the cloud library, the device's enrolment from the
// bootstrap token, and the registration that yields the device identifier.
#pragma once

#include <optional>
#include <string>

// Loads the network component and its configuration from the agent folder. False (the agent exits
// with 104) when the library cannot be initialised.
bool SetupCloudlink();

// Redeems the installer's bootstrap token: writes Bootstrap.plist and Required.plist from the
// reply and returns the account's user token (nil when the cloud refused or the reply has none).
std::optional<std::string> GetUserTokenFromBootstrap(const std::string& bootstrapToken);

// Registers this device for the account; nil without a user token or when registration fails.
std::optional<std::string> GetDeviceIdentifier(const std::optional<std::string>& userToken,
                                               const std::optional<std::string>& bootstrapToken);

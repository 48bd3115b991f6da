// Showing the login application to whoever sits at the console.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"

// What decides whether the login is offered: credentials with a "token" and a "device", and
// modules in the module store.
bool HasCredentials(const std::optional<cv::Dictionary>& credentials);
bool HasInstalledModules();

// Opens the login application as the console user, with the arguments after "--args" when there
// are any. Blocks until launchctl returns.
void LaunchHubLoginAsConsoleUser(const std::optional<std::vector<std::string>>& arguments);

// The console user changed: a Mac with neither credentials nor modules offers the login again.
void ConsoleUserChanged();

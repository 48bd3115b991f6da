// The start-up steps of cvagentd that prepare the machine: they run in this order from main and each
// logs its own lines. Failures are logged and start-up goes on.
#pragma once

#include <functional>
#include <optional>
#include <string>

// YES when the item is owned by root and writable by neither group nor others. A missing item is
// NO silently; anything else that fails the test is logged.
bool FileHasSecureAttributes(const std::string& path);

void RemoveLegacyFiles();
void SetupApplicationsFoldersAndShortcuts();
void PerformInstallUpdateOperations();

// Submits the credentials daemon's job; launchd starts it now and whenever it exits.
void SetupCredentialsService();

// Blocks until the default route makes the network reachable, checking every `pollSeconds`.
void WaitUntilNetworkIsReachable(double pollSeconds = 10);

// The one-shot bootstrap token left by the installer: read once (only when the file is secure),
// deleted, newlines trimmed.
std::optional<std::string> GetBootstrapToken();

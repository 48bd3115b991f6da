// What the agent does with the account's credentials: storing them after enrolment, setting the
// agent up once they exist, checking for them at start-up, and clearing them when the cloud says
// they are no longer valid. All of it runs on the main thread.
#pragma once

#include <optional>
#include <string>

// The credentials decision of start-up. With a user token and a device from the bootstrap they
// become the stored credentials (a new user); without them, the stored credentials are kept and,
// once per boot, the device is registered again. Sets AgentState().newUser.
void ResolveCredentials(const std::optional<std::string>& bootstrapUserToken,
                        const std::optional<std::string>& bootstrapDevice);

// The agent-setup entry point: called at the end of start-up when credentials exist and after
// every successful login.
void OnCredentialsAvailable(bool newUser);

// The last start-up check: sets the agent up when credentials exist, else offers the login
// application to the console user.
void CheckCredentials();

// Clears the credentials, the cached account data, the tasks and the push listener. Runs on the
// main queue; the cloud request layer posts it there when a request fails with invalid credentials.
void InvalidCredentialsHandler();

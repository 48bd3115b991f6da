// The launch job of the credentials daemon, which the agent submits at every start.
#pragma once

#include "foundation/launch_job.h"

// "com.corvane.credentials": cvcredentialsd with keep-alive, both credentials services (not reset at
// close, hidden until the daemon checks in) and its output in the agent's log folder. launchd uses
// a job's paths as they stand, so they are resolved under the current root here.
HVLaunchJob HVCredentialsDaemonJob();

// libcloudlink: the cloud connection library (CNP API). Requests, the push channel and their
// identities; the network component libhvnc.so is loaded at run time by CNPInitialize.
#pragma once

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_events_listener.h"
#include "cloudlink/cnp_identity.h"
#include "cloudlink/cnp_initialize.h"
#include "cloudlink/cnp_push.h"
#include "cloudlink/cnp_request.h"

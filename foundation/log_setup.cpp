#include "foundation/log_setup.h"

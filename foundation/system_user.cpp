#include "foundation/system_user.h"

#include "foundation/system_info.h"

#include "foundation/timer_utils.h"

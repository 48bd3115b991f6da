#include "foundation/thread_utils.h"

#include "foundation/processes.h"

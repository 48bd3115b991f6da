#include "foundation/kernel_return.h"

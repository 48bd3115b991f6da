#include "foundation/data_utils.h"

#include "foundation/string_utils.h"

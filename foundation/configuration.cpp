#include "foundation/configuration.h"

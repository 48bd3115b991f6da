#include "foundation/dictionary_utils.h"

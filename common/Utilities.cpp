#include "common/Utilities.h"

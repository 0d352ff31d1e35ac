#include "common/StringExtensions.h"

#include "common/Folders.h"

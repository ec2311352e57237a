#include "download/cache_pruning.h"

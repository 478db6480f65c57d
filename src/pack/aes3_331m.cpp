#include "pack/backends.h"

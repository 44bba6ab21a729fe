#include "updater/archive.h"
